#include "hdcore/memd_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/stream.h"
#include "base/url.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_reply_spin.h"

namespace hdcore {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDefaultBufSize = 20 * 1024 * 1024;

std::string OpenSslError() {
  char buf[256];
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Wakes a poll when a context ends. The descriptor is shared with the
// wake-up callback, which may still run while the owner goes away.
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx)
      : ctx_(ctx), fd_(std::make_shared<Fd>(eventfd(0, EFD_CLOEXEC))) {
    std::shared_ptr<Fd> fd = fd_;
    handle_ = ctx_.OnDone([fd] {
      uint64_t one = 1;
      (void)!write(fd->fd, &one, sizeof(one));
    });
  }
  ~CancelFd() { ctx_.RemoveOnDone(handle_); }
  int fd() const { return fd_->fd; }

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { close(fd); }
    const int fd;
  };
  base::Context ctx_;
  std::shared_ptr<Fd> fd_;
  uint64_t handle_ = 0;
};

// Waits for `events` on `fd` until the deadline or the context ends.
base::Error WaitFd(int fd, short events, const CancelFd& cancel, const base::Context& ctx,
                   Clock::time_point deadline, const char* what) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Errorf("{}: i/o timeout", what);
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("{}: poll: {}", what, std::strerror(errno));
    if (ctx.Done()) return ctx.Err();
    if (n > 0 && fds[0].revents != 0) return base::Error();
  }
}

// One socket, plain or TLS, read by one task and written by many.
class SocketStream : public base::Stream {
 public:
  SocketStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    // A plain socket is read blocking: a reply that is not there yet costs
    // a short spin (MemdReplySpin) and then one recv that sleeps, not a
    // poll and a recv. Reads and writes that must not wait say so with
    // MSG_DONTWAIT. TLS stays non-blocking: SSL_read holds the lock the
    // writers take.
    if (ssl_ == nullptr) {
      const int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0) (void)fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  ~SocketStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  base::Result<size_t> Read(void* buf, size_t n) override {
    while (true) {
      if (closed_.load()) return base::ErrEOF();
      ssize_t got;
      int want = POLLIN;
      if (ssl_ != nullptr) {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
        if (r > 0) return static_cast<size_t>(r);
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF();
        if (e == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (e != SSL_ERROR_WANT_READ) {
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::ErrEOF();
          return base::Errorf("tls read: {}", OpenSslError());
        }
        got = -1;
        errno = EAGAIN;
      } else {
        got = spin_.Allowed(Clock::now()) ? SpinRecv(buf, n) : recv(fd_, buf, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return base::ErrEOF();
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return base::Errorf("read: {}", std::strerror(errno));
      }
      pollfd p{fd_, static_cast<short>(want), 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        return base::Errorf("read: poll: {}", std::strerror(errno));
      }
    }
  }

  base::Result<size_t> Write(const void* buf, size_t n) override {
    std::lock_guard<std::mutex> wlock(write_mu_);  // whole packets go out in one piece
    if (auto err = FlushBacklogLocked()) return err;
    size_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (done < n) {
      if (closed_.load()) return ErrClosedWrite();
      int want = POLLOUT;
      if (ssl_ != nullptr) {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        const int r =
            SSL_write(ssl_, p + done, static_cast<int>(std::min<size_t>(n - done, INT32_MAX)));
        const int saved_errno = errno;
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved_errno != 0) {
          return base::Errorf("tls write: {}", std::strerror(saved_errno));
        } else if (e != SSL_ERROR_WANT_WRITE) {
          return base::Errorf("tls write: {}", OpenSslError());
        }
      } else {
        const ssize_t r = send(fd_, p + done, n - done, MSG_NOSIGNAL);
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return base::Errorf("write: {}", std::strerror(errno));
        }
      }
      if (auto err = WaitWritable(want)) return err;
    }
    return n;
  }

  // Plain sockets send the buffers as they are; TLS copies them into one
  // record stream through Write.
  base::Result<size_t> WriteV(const iovec* iov, int count) override {
    if (ssl_ != nullptr) return Stream::WriteV(iov, count);
    std::lock_guard<std::mutex> wlock(write_mu_);
    if (auto err = FlushBacklogLocked()) return err;
    return SendV(iov, count, true);
  }

  // Plain sockets only: what the socket does not take now is copied into
  // the backlog, which the next write sends first.
  base::Result<size_t> TryWriteV(const iovec* iov, int count) override {
    if (ssl_ != nullptr) return base::ErrWouldWait();
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    std::lock_guard<std::mutex> wlock(write_mu_);
    size_t sent = 0;
    if (backlog_at_ < backlog_.size()) {
      if (auto err = SendBacklog(false)) return err;
    }
    if (backlog_at_ == backlog_.size()) {
      auto r = SendV(iov, count, false);
      if (!r.ok()) return r.error();
      sent = *r;
    }
    for (int i = 0; i < count; ++i) {
      const size_t skip = std::min(sent, iov[i].iov_len);
      sent -= skip;
      backlog_.append(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    }
    backlog_bytes_.store(backlog_.size() - backlog_at_, std::memory_order_release);
    return total;
  }

  bool WritesWithoutWaiting() const { return ssl_ == nullptr; }
  bool HasBacklog() const { return backlog_bytes_.load(std::memory_order_acquire) != 0; }
  // Sends the backlog, waiting for the peer as long as it takes.
  base::Error FlushBacklog() {
    std::lock_guard<std::mutex> wlock(write_mu_);
    return FlushBacklogLocked();
  }

  // Wakes the reader and refuses further I/O; the descriptor stays open.
  void Shutdown() {
    closed_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  static const base::Error& ErrClosedWrite() {
    static const base::Error e = base::New("write: use of closed network connection");
    return e;
  }

  // A recv that spins without waiting for a while before it sleeps.
  ssize_t SpinRecv(void* buf, size_t n) {
    auto again = [] { return errno == EAGAIN || errno == EWOULDBLOCK; };
    ssize_t got = recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0 || !again()) return got;  // no wait at all
    {
      MemdReplySpin::Turn turn;
      if (turn.taken()) {
        auto now = Clock::now();
        const auto until = now + MemdReplySpin::kBudget;
        bool preempted = false;
        do {
          got = recv(fd_, buf, n, MSG_DONTWAIT);
          const auto last = std::exchange(now, Clock::now());
          preempted = now - last > MemdReplySpin::kPreempted;
          if (got >= 0 || !again()) {
            // A reply that came while another thread had the CPU does not
            // count: the spin took a CPU that thread wanted.
            if (preempted) {
              spin_.Missed();
            } else {
              spin_.Caught();
            }
            return got;
          }
        } while (!preempted && now < until && !closed_.load(std::memory_order_relaxed));
        spin_.Missed();
      }
    }
    return recv(fd_, buf, n, 0);
  }

  base::Error WaitWritable(int want) {
    pollfd pf{fd_, static_cast<short>(want), 0};
    if (poll(&pf, 1, -1) < 0 && errno != EINTR) {
      return base::Errorf("write: poll: {}", std::strerror(errno));
    }
    return base::Error();
  }

  // Sends the buffers in order; without `wait` it stops where the socket
  // would block. Returns the bytes sent. REQUIRES: write_mu_ held.
  base::Result<size_t> SendV(const iovec* iov, int count, bool wait) {
    left_.assign(iov, iov + count);
    size_t at = 0, done = 0;
    while (at < left_.size()) {
      if (closed_.load()) return ErrClosedWrite();
      msghdr msg{};
      msg.msg_iov = left_.data() + at;
      msg.msg_iovlen = std::min<size_t>(left_.size() - at, IOV_MAX);
      const ssize_t r = sendmsg(fd_, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (r >= 0) {
        done += static_cast<size_t>(r);
        // Skip what went out; a buffer sent in part resumes where it stopped.
        size_t n = static_cast<size_t>(r);
        while (at < left_.size() && n >= left_[at].iov_len) n -= left_[at++].iov_len;
        if (n > 0) {
          left_[at].iov_base = static_cast<uint8_t*>(left_[at].iov_base) + n;
          left_[at].iov_len -= n;
        }
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return base::Errorf("write: {}", std::strerror(errno));
      }
      if (!wait && errno != EINTR) break;
      if (auto err = WaitWritable(POLLOUT)) return err;
    }
    return done;
  }

  // REQUIRES: write_mu_ held.
  base::Error SendBacklog(bool wait) {
    const iovec rest{backlog_.data() + backlog_at_, backlog_.size() - backlog_at_};
    auto r = SendV(&rest, 1, wait);
    if (!r.ok()) return r.error();
    backlog_at_ += *r;
    if (backlog_at_ == backlog_.size()) {
      backlog_.clear();
      backlog_at_ = 0;
    }
    backlog_bytes_.store(backlog_.size() - backlog_at_, std::memory_order_release);
    return base::Error();
  }

  // REQUIRES: write_mu_ held.
  base::Error FlushBacklogLocked() {
    return backlog_at_ < backlog_.size() ? SendBacklog(true) : base::Error();
  }

  const int fd_;
  SSL* const ssl_;
  MemdReplySpin spin_;  // the read task's
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;  // serialises writers; guards left_, backlog_, backlog_at_
  std::mutex ssl_mu_;    // guards ssl_ calls
  std::vector<iovec> left_;
  // Bytes a TryWriteV could not send yet; they go before any later write.
  std::string backlog_;
  size_t backlog_at_ = 0;  // sent so far
  std::atomic<size_t> backlog_bytes_{0};
};

// A read buffer in front of a stream; pooled per size.
class BufferedReader : public base::Stream {
 public:
  explicit BufferedReader(size_t size) : size_(std::max<size_t>(size, 16)) {}

  void Reset(base::Stream* source) {
    source_ = source;
    start_ = end_ = 0;
  }
  size_t capacity() const { return size_; }
  const uint8_t* buffer() const { return buf_.get(); }
  // The bytes read from the source and not yet handed out.
  const uint8_t* unread() const { return buf_.get() + start_; }
  size_t unread_size() const { return end_ - start_; }

  base::Result<size_t> Read(void* out, size_t n) override {
    if (source_ == nullptr) return base::ErrEOF();
    if (start_ == end_) {
      if (!buf_) buf_.reset(new uint8_t[size_]);  // untouched pages cost nothing
      auto got = source_->Read(buf_.get(), size_);
      if (!got.ok()) return got.error();
      if (*got == 0) return base::ErrEOF();
      start_ = 0;
      end_ = *got;
    }
    const size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_.get() + start_, take);
    start_ += take;
    return take;
  }
  base::Result<size_t> Write(const void*, size_t) override { return base::New("read-only stream"); }

 private:
  const size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  base::Stream* source_ = nullptr;
  size_t start_ = 0, end_ = 0;
};

std::mutex& PoolLock() {
  static std::mutex mu;
  return mu;
}
// guarded by PoolLock()
std::map<size_t, std::vector<std::unique_ptr<BufferedReader>>>& Pools() {
  static auto* pools = new std::map<size_t, std::vector<std::unique_ptr<BufferedReader>>>();
  return *pools;
}

std::unique_ptr<BufferedReader> AcquireReadBuf(base::Stream* socket, size_t size) {
  std::unique_ptr<BufferedReader> reader;
  {
    std::lock_guard<std::mutex> lock(PoolLock());
    auto& pool = Pools()[size];
    if (!pool.empty()) {
      reader = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!reader) reader = std::make_unique<BufferedReader>(size);
  reader->Reset(socket);
  return reader;
}

void ReleaseReadBuf(std::unique_ptr<BufferedReader> reader, size_t size) {
  reader->Reset(nullptr);
  std::lock_guard<std::mutex> lock(PoolLock());
  auto it = Pools().find(size);
  if (it == Pools().end()) {
    LogExf(LogWarn, 1,
           "Attempted to release a read buffer for a buffer size without a registered pool");
    return;
  }
  it->second.push_back(std::move(reader));
}

// Reads through the pooled buffer, writes straight to the socket.
class WrappedReadWriter : public base::Stream {
 public:
  WrappedReadWriter(base::Stream* reader, base::Stream* writer) : r_(reader), w_(writer) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return r_->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return w_->Write(buf, n); }
  base::Result<size_t> WriteV(const iovec* iov, int count) override {
    return w_->WriteV(iov, count);
  }
  base::Result<size_t> TryWriteV(const iovec* iov, int count) override {
    return w_->TryWriteV(iov, count);
  }

 private:
  base::Stream* const r_;
  base::Stream* const w_;
};

class MemdConnWrap : public MemdConn {
 public:
  MemdConnWrap(std::unique_ptr<SocketStream> socket, std::string local, std::string remote,
               size_t buf_size)
      : socket_(std::move(socket)),
        reader_(AcquireReadBuf(socket_.get(), buf_size)),
        buffered_(reader_.get()),
        rw_(reader_.get(), socket_.get()),
        codec_(&rw_),
        local_(std::move(local)),
        remote_(std::move(remote)),
        buf_size_(buf_size) {}
  ~MemdConnWrap() override { Release(); }

  base::Error Close() override {
    socket_->Shutdown();
    return base::Error();
  }
  void EnableFeature(memd::HelloFeature f) override { codec_.EnableFeature(f); }
  bool IsFeatureEnabled(memd::HelloFeature f) const override { return codec_.IsFeatureEnabled(f); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  base::Result<memd::Conn::ReadResult> ReadPacket() override { return codec_.ReadPacket(); }
  base::Error WritePacket(const memd::Packet& p) override { return codec_.WritePacket(p); }
  base::Error WriteBatch(const memd::WriteBatch& batch) override {
    return codec_.WriteBatch(batch);
  }
  bool WritesWithoutWaiting() const override { return socket_->WritesWithoutWaiting(); }
  base::Error TryWriteBatch(const memd::WriteBatch& batch) override {
    return codec_.TryWriteBatch(batch);
  }
  bool HasWriteBacklog() const override { return socket_->HasBacklog(); }
  base::Error FlushWriteBacklog() override { return socket_->FlushBacklog(); }
  // Read task only, like ReadPacket.
  bool HasBufferedPacket() const override {
    const size_t n = buffered_->unread_size();
    if (n < memd::kHeaderSize) return false;
    return n >= memd::kHeaderSize + memd::LoadBE32(buffered_->unread() + 8);
  }
  uint64_t FeatureMask() const override { return codec_.features(); }
  void Release() override {
    std::unique_ptr<BufferedReader> reader;
    {
      std::lock_guard<std::mutex> lock(release_mu_);
      reader = std::move(reader_);
    }
    if (!reader) {
      if (!released_once_.exchange(true)) return;
      LogExf(LogWarn, 1, "Release called on already released connection");
      return;
    }
    released_once_.store(true);
    ReleaseReadBuf(std::move(reader), buf_size_);
  }

 private:
  std::unique_ptr<SocketStream> socket_;
  std::mutex release_mu_;  // guards reader_
  std::unique_ptr<BufferedReader> reader_;
  BufferedReader* const buffered_;  // reader_ until Release; read task only
  WrappedReadWriter rw_;
  memd::Conn codec_;
  const std::string local_;
  const std::string remote_;
  const size_t buf_size_;
  std::atomic<bool> released_once_{false};
};

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  port = ntohs(in6->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

base::Result<int> DialTcp(const base::Context& ctx, const CancelFd& cancel, const std::string& host,
                          const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("dial tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc));
  }
  base::Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp: socket: {}", std::strerror(errno));
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Errorf("dial tcp {}:{}: connect: {}", host, port, std::strerror(errno));
      close(fd);
      continue;
    }
    if (auto err = WaitFd(fd, POLLOUT, cancel, ctx, deadline, "dial tcp")) {
      close(fd);
      freeaddrinfo(res);
      return err;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      last = base::Errorf("dial tcp {}:{}: connect: {}", host, port, std::strerror(so_error));
      close(fd);
      continue;
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last ? last : base::Errorf("dial tcp {}:{}: no address", host, port);
}

// Writes for a TLS session: the socket BIO writes with write(2), whose
// SIGPIPE would end the host process when a server hangs up mid-write.
int SendNoSignal(BIO* bio, const char* data, size_t n, size_t* written) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
  if (r >= 0) {
    *written = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

// What a socket BIO answers to its control commands, so that callers such
// as SSL_get_wfd see the descriptor (answering 0 to all of them gave
// descriptor 0, standard input).
long NoSignalCtrl(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD: {
      if (BIO_get_init(bio) == 0) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_C_SET_FD:
      if (ptr == nullptr) return 0;
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;  // the descriptor stays the caller's
    case BIO_CTRL_SET_CLOSE:
      return num == BIO_NOCLOSE ? 1 : 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* NoSignalWriteMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kv socket writer");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, SendNoSignal);
      BIO_meth_set_ctrl(m, NoSignalCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool AttachTlsSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = NoSignalWriteMethod();
  if (method == nullptr) return false;
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* wbio = BIO_new(method);
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return false;
  }
  BIO_set_data(wbio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(wbio, 1);
  SSL_set_bio(ssl, rbio, wbio);
  return true;
}

namespace {

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The handshake, bounded by the dial's deadline and cancellation.
base::Result<SSL*> Handshake(const base::Context& ctx, const CancelFd& cancel, int fd,
                             const KvTlsSettings& tls, Clock::time_point deadline) {
  auto sctx = NewTlsClientContext(tls);
  if (!sctx.ok()) return sctx.error();
  SSL* ssl = SSL_new(*sctx);
  SSL_CTX_free(*sctx);  // the session keeps its own reference
  if (ssl == nullptr) return base::Errorf("tls: {}", OpenSslError());
  if (!AttachTlsSocket(ssl, fd)) {
    SSL_free(ssl);
    return base::Errorf("tls: {}", OpenSslError());
  }
  SetTlsPeerName(ssl, tls.ServerName);
  while (true) {
    const int r = SSL_connect(ssl);
    if (r == 1) return ssl;
    const int e = SSL_get_error(ssl, r);
    short want;
    if (e == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else {
      std::string why = OpenSslError();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(verify);
      SSL_free(ssl);
      return base::Errorf("tls: handshake failed: {}", why);
    }
    if (auto err = WaitFd(fd, want, cancel, ctx, deadline, "tls handshake")) {
      SSL_free(ssl);
      return err;
    }
  }
}

}  // namespace

base::Result<SSL_CTX*> NewTlsClientContext(const KvTlsSettings& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Errorf("tls: {}", OpenSslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (tls.Roots) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (tls.Roots->system) SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& pem : tls.Roots->pems) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert != nullptr) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!tls.ClientCertPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(tls.ClientCertPEM.data(), static_cast<int>(tls.ClientCertPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls.ClientKeyPEM.data(), static_cast<int>(tls.ClientKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      return base::Errorf("tls: client certificate: {}", OpenSslError());
    }
  }
  return ctx;
}

void SetTlsPeerName(SSL* ssl, const std::string& server_name) {
  if (server_name.empty()) return;
  if (IsIpLiteral(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
}

base::Result<std::unique_ptr<MemdConn>> DialMemdConn(const base::Context& ctx,
                                                     const KvTlsSettings* tls,
                                                     Clock::time_point deadline, size_t buf_size,
                                                     const std::string& address) {
  const std::string dial_id = FormatHdUID(RandomHdUID());
  LogExf(LogDebug, 1, "Dialling new client connection for {}, dial id = {}", address, dial_id);
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  CancelFd cancel(ctx);
  auto fd = DialTcp(ctx, cancel, hp->host, hp->port, deadline);
  if (!fd.ok()) {
    LogExf(LogDebug, 1, "Failed to dial client connection for {}, dial id = {}", address, dial_id);
    return fd.error();
  }
  LogExf(LogDebug, 1, "Dialled new client connection for {}, dial id = {}", address, dial_id);
  // KV requests are small and latency-bound: no Nagle delay.
  const int one = 1;
  if (setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    LogExf(LogWarn, 1, "Failed to enable TCP nodelay ({})", std::strerror(errno));
  }
  setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    auto session = Handshake(ctx, cancel, *fd, *tls, deadline);
    if (!session.ok()) {
      close(*fd);
      return session.error();
    }
    ssl = *session;
  }
  const std::string local = SockName(*fd);
  auto socket = std::make_unique<SocketStream>(*fd, ssl);
  const size_t size = buf_size == 0 ? kDefaultBufSize : buf_size;
  return std::unique_ptr<MemdConn>(
      std::make_unique<MemdConnWrap>(std::move(socket), local, address, size));
}

MemdClientDialerComponent::MemdClientDialerComponent(Props props) : props_(std::move(props)) {
  if (props_.CfgManager != nullptr) props_.CfgManager->AddConfigWatcher(this);
}

MemdClientDialerComponent::~MemdClientDialerComponent() {
  if (props_.CfgManager != nullptr) props_.CfgManager->RemoveConfigWatcher(this);
}

void MemdClientDialerComponent::Close() { tasks_.Join(); }

void MemdClientDialerComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  if (cfg.revID == -1) return;
  if (config_applied_.exchange(1) == 0 && props_.CfgManager != nullptr) {
    props_.CfgManager->RemoveConfigWatcher(this);
  }
}

void MemdClientDialerComponent::ResetConfig() {
  if (config_applied_.exchange(0) == 1 && props_.CfgManager != nullptr) {
    props_.CfgManager->AddConfigWatcher(this);
  }
}

void MemdClientDialerComponent::AddBootstrapFailHandler(MemdBootstrapFailHandler* handler) {
  std::lock_guard<std::mutex> lock(fail_handlers_lock_);
  fail_handlers_.push_back(handler);
}

void MemdClientDialerComponent::RemoveBootstrapFailHandler(MemdBootstrapFailHandler* handler) {
  std::lock_guard<std::mutex> lock(fail_handlers_lock_);
  auto it = std::find(fail_handlers_.rbegin(), fail_handlers_.rend(), handler);
  if (it != fail_handlers_.rend()) fail_handlers_.erase(std::next(it).base());
}

void MemdClientDialerComponent::AddKVCPUnsupportedHandler(
    MemdBootstrapKVCPUnsupportedHandler* handler) {
  std::lock_guard<std::mutex> lock(kvcp_handlers_lock_);
  kvcp_handlers_.push_back(handler);
}

void MemdClientDialerComponent::SendErrorToKVCPUnsupportedHandlers() {
  std::vector<MemdBootstrapKVCPUnsupportedHandler*> handlers;
  {
    std::lock_guard<std::mutex> lock(kvcp_handlers_lock_);
    handlers = kvcp_handlers_;
  }
  for (auto* h : handlers) h->onKVCPUnsupported(Twin(ErrUnsupportedOperation));
}

void MemdClientDialerComponent::OnFailure(const std::string& address, const base::Error& err) {
  if (!base::Is(err, ErrForcedReconnect)) {
    std::lock_guard<std::mutex> lock(server_failures_lock_);
    server_failures_[address] = Clock::now();
  }
  std::vector<MemdBootstrapFailHandler*> handlers;
  {
    std::lock_guard<std::mutex> lock(fail_handlers_lock_);
    handlers = fail_handlers_;
  }
  for (auto* h : handlers) h->onBootstrapFail(err);
}

base::Result<std::shared_ptr<MemdClient>> MemdClientDialerComponent::DialMemdClient(
    const base::Context& cancel, Clock::time_point deadline,
    PostCompleteErrorHandler post_err_handler, const KvTlsConfig* tls,
    ServerRequestHandler server_req_handler, const std::string& address, bool is_seed_node,
    const std::string& node_uuid, const std::string& canonical_address) {
  std::optional<KvTlsSettings> settings;
  if (tls != nullptr && *tls && !(props_.NoTLSSeedNode && is_seed_node)) {
    auto made = (*tls)(address);
    if (!made.ok()) return made.error();
    settings = std::move(*made);
  }
  auto [ctx, stop] = base::WithCancel(cancel);
  auto conn =
      DialMemdConn(ctx, settings ? &*settings : nullptr, deadline, props_.ConnBufSize, address);
  stop();
  if (!conn.ok()) {
    base::Error err;
    if (cancel.Done() && !base::Is(conn.error(), base::kDeadlineExceeded)) {
      err = Twin(ErrRequestCanceled);
    } else {
      err = base::Make<WrappedError>("check server ports and cluster encryption setting",
                                     conn.error());
    }
    LogExf(LogDebug, 1, "Failed to connect. {}", err.Message());
    return err;
  }
  MemdClientProps p;
  p.ClientID = props_.ClientID;
  p.CanonicalAddress = canonical_address;
  p.NodeUUID = node_uuid;
  p.DcpQueueSize = 0;
  p.CompressionMinSize = props_.CompressionMinSize > 0 ? props_.CompressionMinSize : 32;
  p.CompressionMinRatio = props_.CompressionMinRatio > 0 ? props_.CompressionMinRatio : 0.83;
  p.DisableDecompression = props_.DisableDecompression;
  p.Conn = std::move(*conn);
  p.BreakerCfg = props_.BreakerCfg;
  p.PostErrHandler = std::move(post_err_handler);
  p.ServerRequestHandler = std::move(server_req_handler);
  p.ZombieLogger = props_.ZombieLogger;
  p.Tracer = props_.Tracer;
  p.Telemetry = props_.Telemetry;
  return MemdClient::New(std::move(p));
}

base::Result<std::shared_ptr<MemdClient>> MemdClientDialerComponent::SlowDialMemdClient(
    const base::Context& cancel, const KvTlsConfig* tls, const AuthGetter& auth,
    const std::vector<AuthMechanism>& mechanisms, PostCompleteErrorHandler post_err_handler,
    ServerRequestHandler server_req_handler, const std::string& address, bool is_seed_node,
    const std::string& server_group, const std::string& node_uuid,
    const std::string& canonical_address) {
  (void)server_group;
  const auto wait =
      props_.ServerWaitTimeout.count() > 0 ? props_.ServerWaitTimeout : std::chrono::seconds(5);
  std::optional<Clock::time_point> failed_at;
  {
    std::lock_guard<std::mutex> lock(server_failures_lock_);
    auto it = server_failures_.find(address);
    if (it != server_failures_.end()) failed_at = it->second;
  }
  if (failed_at && Clock::now() - *failed_at < wait) {
    if (cancel.WaitFor(*failed_at + wait - Clock::now())) return Twin(ErrRequestCanceled);
  }

  const auto timeout =
      props_.KvConnectTimeout.count() > 0 ? props_.KvConnectTimeout : std::chrono::seconds(7);
  const Clock::time_point deadline = base::DeadlineAfter(timeout);
  auto client = DialMemdClient(cancel, deadline, std::move(post_err_handler), tls,
                               std::move(server_req_handler), address, is_seed_node, node_uuid,
                               canonical_address);
  if (!client.ok()) {
    if (!base::Is(client.error(), ErrRequestCanceled)) {
      std::lock_guard<std::mutex> lock(server_failures_lock_);
      server_failures_[address] = Clock::now();
    }
    NoteAttempt(address, client.error());
    return client.error();
  }

  auto fail = [&](const base::Error& err) {
    if (auto close_err = (*client)->Close()) {
      LogExf(LogWarn, 1, "Failed to close authentication client ({})", close_err.Message());
    }
    OnFailure(address, err);
    NoteAttempt(address, err);
    return err;
  };
  std::shared_ptr<AuthProvider> provider;
  if (auth) {
    auto got = auth();
    if (!got.ok()) return fail(got.error());
    provider = std::move(*got);
  }
  // Callbacks left on the cancel signal by the bootstrap go with this scope.
  auto [bctx, bstop] = base::WithCancel(cancel);
  base::Error err = Bootstrap(**client, bctx, deadline, mechanisms, provider.get());
  bstop();
  if (err) return fail(err);
  NoteAttempt(address, base::Error());
  return *client;
}

void MemdClientDialerComponent::NoteAttempt(const std::string& address, const base::Error& err) {
  if (base::Is(err, ErrRequestCanceled) || base::Is(err, ErrForcedReconnect)) return;
  std::lock_guard<std::mutex> lock(last_failure_lock_);
  last_failure_ = err ? base::Wrapf(err, "{}", address) : base::Error();
}

base::Error MemdClientDialerComponent::LastFailure() const {
  std::lock_guard<std::mutex> lock(last_failure_lock_);
  return last_failure_;
}

}  // namespace hdcore
