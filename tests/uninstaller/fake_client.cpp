// Stands in for a running client: says it is up, then idles until it is
// ended (or gives up after a while, so a failed test leaves nothing behind).
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  std::puts("ready");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
