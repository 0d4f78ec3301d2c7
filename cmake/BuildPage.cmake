# Builds the page in its own folder: installs the locked node packages when
# node_modules is missing or older than the lock file, then runs Vite, which
# replaces dist/ as a whole.
#
#   cmake -DFRONTEND=<client/frontend> -DNODE=<node> -DNPM=<npm> -DNPX=<npx>
#         -P BuildPage.cmake
cmake_minimum_required(VERSION 3.25)

foreach(arg FRONTEND NODE NPM NPX)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "BuildPage.cmake: -D${arg}=... is required")
  endif()
endforeach()

# npm and npx start with "#!/usr/bin/env node", so the node that configure
# found has to come first on the PATH, which may not hold it at all.
get_filename_component(node_dir "${NODE}" DIRECTORY)
if(CMAKE_HOST_WIN32)
  set(ENV{PATH} "${node_dir};$ENV{PATH}")
else()
  set(ENV{PATH} "${node_dir}:$ENV{PATH}")
endif()

# npm writes node_modules/.package-lock.json at the end of every install, so
# its time says when node_modules last matched a lock file.
set(installed "${FRONTEND}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${FRONTEND}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "page: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${status}) in ${FRONTEND}")
  endif()
endif()

message(STATUS "page: vite build")
execute_process(COMMAND "${NPX}" --no-install vite build --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "page: vite build failed (${status}) in ${FRONTEND}")
endif()
if(NOT EXISTS "${FRONTEND}/dist/index.html")
  message(FATAL_ERROR "page: vite build left no ${FRONTEND}/dist/index.html")
endif()
