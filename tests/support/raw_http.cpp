#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

// macOS has no MSG_NOSIGNAL: there the test process ignores SIGPIPE instead.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace testsupport {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

RawHttp::RawHttp(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawHttp::~RawHttp() {
  close();
}

void RawHttp::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawHttp::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawHttp::sendRequest(std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  send(out);
}

bool RawHttp::fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  raw_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

RawReply RawHttp::readHead() {
  RawReply reply;
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::string head = raw_.substr(0, end);
  raw_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (auto sp = statusLine.find(' '); sp != std::string::npos) {
    reply.status = std::atoi(statusLine.c_str() + sp + 1);
  }
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(lower(line.substr(0, colon)), value);
    }
    pos = next + 2;
  }
  chunked_ = lower(reply.header("transfer-encoding")) == "chunked";
  body_.clear();
  return reply;
}

bool RawHttp::decodeChunks() {
  for (;;) {
    std::size_t lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    std::size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
    if (raw_.size() < lineEnd + 2 + size + 2) return false;
    body_.append(raw_, lineEnd + 2, size);
    raw_.erase(0, lineEnd + 2 + size + 2);
    if (size == 0) return true;  // the last chunk
  }
}

RawReply RawHttp::readReply() {
  RawReply reply = readHead();
  if (reply.status == 0) return reply;
  if (chunked_) {
    while (!decodeChunks() && fill()) {
    }
    reply.body = std::move(body_);
    body_.clear();
    return reply;
  }
  std::string length = reply.header("content-length");
  std::size_t size = length.empty() ? 0 : std::stoul(length);
  while (raw_.size() < size && fill()) {
  }
  reply.body = raw_.substr(0, size);
  raw_.erase(0, std::min(size, raw_.size()));
  return reply;
}

std::string RawHttp::readBodyUntil(std::string_view terminator) {
  for (;;) {
    if (chunked_) {
      decodeChunks();
    } else {
      body_ += raw_;
      raw_.clear();
    }
    if (auto pos = body_.find(terminator); pos != std::string::npos) {
      std::string out = body_.substr(0, pos + terminator.size());
      body_.erase(0, pos + terminator.size());
      return out;
    }
    if (!fill()) return {};
  }
}

bool RawHttp::waitClosed() {
  if (fd_ < 0) return true;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

RawReply rawRequest(int port, std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers, std::string_view body) {
  RawHttp conn(port);
  conn.sendRequest(method, target, headers, body);
  return conn.readReply();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
