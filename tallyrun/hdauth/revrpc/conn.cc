#include "hdauth/revrpc/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "toolkit/http_transport.h"

namespace revrpc {

const base::Error kErrClosedConn = base::New("use of closed network connection");

namespace {

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// Connects one address within the time limit; an errno value on failure.
int ConnectOne(const addrinfo* ai, int timeout_ms, int* fd_out) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, timeout_ms);
    if (rc == 0) {
      close(fd);
      return ETIMEDOUT;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (rc < 0) {
      err = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      close(fd);
      return err;
    }
  } else if (rc != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *fd_out = fd;
  return 0;
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout) {
  const std::string addr = JoinHostPort(host, port);
  if (port.empty()) {
    return base::Make<toolkit::OpError>("dial", "tcp", addr, "missing port in address", false);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Make<toolkit::OpError>(
        "dial", "tcp", addr, std::string("lookup ") + host + ": " + gai_strerror(rc), true);
  }
  int err = ECONNREFUSED;
  int fd = -1;
  for (const addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    err = ConnectOne(ai, static_cast<int>(timeout.count()), &fd);
  }
  freeaddrinfo(res);
  if (fd < 0) {
    return base::Make<toolkit::OpError>(
        "dial", "tcp", addr, err == ETIMEDOUT ? "i/o timeout" : "connect: " + Reason(err), true);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_shared<Conn>(fd);
}

Conn::~Conn() { close(fd_); }

base::Result<size_t> Conn::Read(void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::New("read tcp: i/o timeout");
    return base::New("read tcp: " + Reason(errno));
  }
}

base::Result<size_t> Conn::Write(const void* buf, size_t n) {
  return base::FdStream(fd_).Write(buf, n);
}

base::Error Conn::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_) return kErrClosedConn;
  shut_ = true;
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::New("shutdown tcp: " + Reason(errno));
  }
  return base::Error();
}

base::Error Conn::SetReadTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return base::New("set read timeout: " + Reason(errno));
  }
  return base::Error();
}

base::Error BufferedReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  auto r = in_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!r.ok()) return r.error();
  if (*r == 0) return base::ErrEOF();
  end_ += *r;
  return base::Error();
}

base::Result<size_t> BufferedReader::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (begin_ == end_) {
    if (n >= buf_.size()) return in_.Read(buf, n);
    if (base::Error err = fill()) {
      if (err == base::ErrEOF()) return size_t{0};
      return err;
    }
  }
  const size_t take = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

base::Result<size_t> BufferedReader::Write(const void*, size_t) {
  return base::New("buffered reader: write not supported");
}

base::Result<std::string> BufferedReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    for (size_t i = begin_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_.data() + begin_, i - begin_);
        begin_ = i + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    }
    line.append(buf_.data() + begin_, end_ - begin_);
    begin_ = end_;
    if (line.size() > max) return base::New("line too long");
    if (base::Error err = fill()) {
      return err == base::ErrEOF() && !line.empty() ? base::ErrUnexpectedEOF() : err;
    }
  }
}

}  // namespace revrpc
