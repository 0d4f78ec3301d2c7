# The page (client/frontend) built with Vite and embedded in the executable.
#
# marlix_embed_files(<out.cpp> DIRECTORY <folder> NAMESPACE <ns> DEPENDS <files>...)
#   Adds a build step that writes <out.cpp>, holding every file below
#   <folder> as a table of shell::PageAsset (see EmbedFiles.cmake). The step
#   runs again when one of DEPENDS changes.
#
# marlix_embed_file(<out.cpp> FILE <file> NAMESPACE <ns>)
#   Adds a build step that writes <out.cpp>, holding <file> as
#   `extern const std::string_view <ns>::kBytes`.
#
# marlix_add_page_build(<frontend folder> <out var>)
#   Adds the step that builds the page into <frontend folder>/dist, and sets
#   <out var> to dist/index.html, which stands for the whole of dist: Vite
#   rewrites it on every build. The step runs only when a source of the page is
#   newer than that file, so a dist built by hand (npm run build) or by another
#   build folder is reused as it is; Ninja still runs it once in a new build
#   folder, having no record of the command there yet.

option(MARLIX_PAGE "Build the page with Node.js and embed it (the marlix_page library)" ON)

function(marlix_embed_files output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;NAMESPACE" "DEPENDS")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DDIRECTORY=${arg_DIRECTORY}" "-DOUTPUT=${output}"
            "-DNAMESPACE=${arg_NAMESPACE}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFiles.cmake"
    DEPENDS ${arg_DEPENDS} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFiles.cmake"
    COMMENT "Embedding the files below ${arg_DIRECTORY}"
    VERBATIM)
endfunction()

function(marlix_embed_file output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;NAMESPACE" "")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DFILE=${arg_FILE}" "-DOUTPUT=${output}"
            "-DNAMESPACE=${arg_NAMESPACE}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFiles.cmake"
    DEPENDS "${arg_FILE}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFiles.cmake"
    COMMENT "Embedding ${arg_FILE}"
    VERBATIM)
endfunction()

function(marlix_add_page_build frontend out_var)
  find_program(MARLIX_NODE node)
  find_program(MARLIX_NPM npm)
  find_program(MARLIX_NPX npx)
  if(NOT MARLIX_NODE OR NOT MARLIX_NPM OR NOT MARLIX_NPX)
    message(FATAL_ERROR
      "The page is built with Node.js (20.19 or later) and npm (11 or later), "
      "and node, npm or npx was not found. Install them "
      "(bash scripts/deps.sh --page) or configure with -DMARLIX_PAGE=OFF to "
      "leave the page out of the build.")
  endif()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${frontend}/src/*"
    "${frontend}/public/*")
  set(index "${frontend}/dist/index.html")
  add_custom_command(
    OUTPUT "${index}"
    COMMAND "${CMAKE_COMMAND}" "-DFRONTEND=${frontend}" "-DNODE=${MARLIX_NODE}"
            "-DNPM=${MARLIX_NPM}" "-DNPX=${MARLIX_NPX}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BuildPage.cmake"
    DEPENDS
      "${frontend}/index.html"
      "${frontend}/package.json"
      "${frontend}/package-lock.json"
      "${frontend}/vite.config.js"
      ${sources}
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BuildPage.cmake"
    WORKING_DIRECTORY "${frontend}"
    COMMENT "Building the page in ${frontend}"
    VERBATIM)
  set(${out_var} "${index}" PARENT_SCOPE)
endfunction()
