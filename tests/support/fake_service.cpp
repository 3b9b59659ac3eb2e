#include "support/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "util/http_status.h"
#include "util/json.h"

// macOS has no MSG_NOSIGNAL: there the test process ignores SIGPIPE instead.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
namespace {
const bool kIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

namespace testsupport {
namespace {

bool readMore(int fd, std::string& buf) {
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake service cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeService::~FakeService() {
  stop();
}

void FakeService::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeService::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

FakeRequest FakeService::lastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? FakeRequest{} : requests_.back();
}

void FakeService::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeService::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::pauseFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FakeService::serve(int fd) {
  std::string buf;
  while (!stopping_) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf)) goto done;
    }
    {
      FakeRequest req;
      std::string head = buf.substr(0, headerEnd);
      buf.erase(0, headerEnd + 4);
      std::size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      auto sp1 = requestLine.find(' ');
      auto sp2 = requestLine.rfind(' ');
      req.method = requestLine.substr(0, sp1);
      req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (auto colon = line.find(':'); colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          req.headers[lower(line.substr(0, colon))] = value;
          req.headerLines.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
      }
      std::size_t length = 0;
      if (req.hasHeader("content-length")) length = std::stoul(req.header("content-length"));
      while (buf.size() < length) {
        if (!readMore(fd, buf)) goto done;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);

      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        handler = handler_;
      }
      FakeResponse resp = handler ? handler(req) : FakeResponse{200, "{}"};
      pauseFor(resp.delay);
      if (resp.drop || stopping_) break;
      if (!resp.raw.empty()) {
        for (std::size_t i = 0; i < resp.raw.size() && !stopping_; ++i) {
          if (i > 0) pauseFor(resp.pause);
          sendAll(fd, resp.raw[i]);
        }
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                        std::string(util::statusText(resp.status)) + "\r\n";
      bool hasType = false;
      for (const auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        hasType = hasType || lower(k) == "content-type";
      }
      if (!hasType) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
      sendAll(fd, out);
    }
  }
done:
  std::lock_guard lock(mu_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
  ::close(fd);
}

FakeHome::FakeHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvan-home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  std::filesystem::create_directories(path_ + "/.corvan");
}

FakeHome::~FakeHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void FakeHome::writeConfig(const std::string& text) const {
  std::ofstream(path_ + "/.corvan/config", std::ios::binary | std::ios::trunc) << text;
}

void FakeHome::writePort(int port) const {
  writeConfig(R"({"port":)" + std::to_string(port) + "}");
}

void FakeHome::writeToken(const std::string& text) const {
  std::ofstream(path_ + "/.corvan/api.token", std::ios::binary | std::ios::trunc) << text;
}

void FakeHome::removeConfig() const {
  std::filesystem::remove(path_ + "/.corvan/config");
}

std::string canonicalJson(const std::string& text) {
  auto v = util::parseJson(text);
  if (!v) return "<invalid JSON: " + text + ">";
  util::JsonWriter w;
  w.value(*v);
  return w.text();
}

}  // namespace testsupport
