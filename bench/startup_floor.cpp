// The start-up floor: a program that loads the same shared libraries as
// corvan-mcp does at exec time, linked the same way (Boost.JSON, utf8proc and
// the C++ runtime, statically or not; libcurl with everything it pulls in
// when the server is built to link it directly) and does nothing else. It
// answers its first input line with "{}" and then waits for the end of its
// input, so that the driver can time spawn-to-answer and read its resident
// memory the way it does the server's.
#ifdef FLOOR_WITH_CURL
#include <curl/curl.h>
#endif
#include <utf8proc.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Never true when run by the driver; it keeps each library a real dependency.
  if (argc > 100) {
#ifdef FLOOR_WITH_CURL
    std::printf("%s\n", curl_version());
#endif
    std::printf("%s %zu\n", utf8proc_version(), boost::json::parse(argv[1]).as_array().size());
  }
  char line[4096];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  std::fputs("{}\n", stdout);
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
