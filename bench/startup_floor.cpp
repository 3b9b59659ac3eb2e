// The start-up floor: a program that loads the same shared libraries as
// corvan-mcp (libcurl and everything it pulls in, Boost.JSON, utf8proc, the
// C++ runtime) and does nothing else. It answers its first input line with
// "{}" and then waits for the end of its input, so that the driver can time
// spawn-to-answer and read its resident memory the way it does the server's.
#include <curl/curl.h>
#include <utf8proc.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Never true when run by the driver; it keeps each library a real dependency.
  if (argc > 100) {
    std::printf("%s %s %zu\n", curl_version(), utf8proc_version(),
                boost::json::parse(argv[1]).as_array().size());
  }
  char line[4096];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  std::fputs("{}\n", stdout);
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
