/*
 * Answers HTTP or HTTPS requests on a loopback port from one background thread, with replies that
 * a handler makes. serve() accepts a connection, does the TLS handshake if there is a context, and
 * hands it to answer(), which reads one request, records it, calls the handler and sends the
 * reply. The next connection is accepted only after that. The mutex guards the recorded requests
 * and the TLS context, which other threads touch; the stop eventfd is part of the polls, so the
 * destructor can end them early.
 */
#include "support/local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace damvex::testing {

namespace {

// Splits at "&" and "=" before decoding, so an encoded %26 or %3D stays part of its name or value.
// A name without "=" gets an empty value and a repeated name keeps its last one: "a=1&b&a=2" gives
// a=2 and an empty b.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // Empty text gives an empty map; without the second condition it would give one field with an
  // empty name.
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = text.find('&', start);
    const std::string pair = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t eq = pair.find('=');
    out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A handshake that stalls must not hold the server thread for ever.
constexpr int tls_handshake_limit_s = 10;

}  // namespace

// Owns the libssl context. Defined here, so the header needs no OpenSSL includes; SSL_CTX_free
// accepts null, which covers a failed creation.
struct LocalHttpServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class LocalHttpServer::Connection {
 public:
  // Takes ownership of both the socket and the TLS session; a null session means plain HTTP.
  Connection(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  // This body runs before fd_ is destroyed, so the TLS closing message still finds an open socket.
  ~Connection() {
    if (ssl_ != nullptr) {
      (void)SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  // TLS may hold decrypted bytes that the socket no longer shows.
  bool buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  // As with recv, a result of 0 or less means that nothing more can be read; answer() then drops
  // the connection.
  ssize_t receive(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) {
      return ::recv(fd(), buffer, size, 0);
    }
    return SSL_read(ssl_, buffer, static_cast<int>(size));
  }

  // Repeats until everything is out, as one send may take only part of the data. MSG_NOSIGNAL
  // turns a write to a closed plain connection into an error return; for TLS, serve() blocks the
  // signal.
  bool send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ssl_ == nullptr ? ::send(fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL)
                                        : SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  SSL* ssl_;
};

// Decodes in a single pass, so decoded characters are not decoded again: "a%2Bb+c" becomes "a+b
// c". A "%" without two hex digits behind it is kept as it is.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string gzip(std::string_view text) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2");
  }
  // The whole text is compressed by one deflate call, so the buffer must hold the largest possible
  // result; it is cut to the bytes written afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("gzip: deflate");
  }
  return out;
}

std::map<std::string, std::string> HttpExchange::query_fields() const { return fields(query); }
std::map<std::string, std::string> HttpExchange::form_fields() const { return fields(body); }

// The delegated constructor has already started the thread. If the identity cannot be loaded, the
// exception still runs the destructor, as delegation had completed, and the thread is stopped and
// joined.
LocalHttpServer::LocalHttpServer(Handler handler, const TlsIdentity& tls) : LocalHttpServer(std::move(handler)) {
  auto context = std::make_unique<TlsContext>();
  context->ctx = SSL_CTX_new(TLS_server_method());
  if (context->ctx == nullptr || SSL_CTX_use_certificate_chain_file(context->ctx, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context->ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("LocalHttpServer: TLS identity " + tls.cert_file);
  }
  // Set before the first connection: the server thread reads it only after accepting one, and
  // the client learns the address only from url() after construction.
  std::lock_guard lock(mutex_);
  tls_ = std::move(context);
}

// The thread starts last, when the sockets and the port it depends on are in place.
LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Nothing ever reads this eventfd, so after the destructor's write it stays readable and wakes
  // every later poll as well.
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!listener_ || !stop_) {
    throw std::runtime_error("LocalHttpServer: socket");
  }
  const int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
  // back.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("LocalHttpServer: bind");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Joining here, before any member is destroyed, keeps the thread from using members that are gone.
LocalHttpServer::~LocalHttpServer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string LocalHttpServer::url() const {
  std::lock_guard lock(mutex_);
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy, so the caller can go through it while the thread records more.
std::vector<HttpExchange> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Sleeps by polling the stop eventfd: a timeout (0) means that the full time has passed.
bool LocalHttpServer::wait(double seconds) const {
  pollfd p{stop_.get(), POLLIN, 0};
  // Rounded up, so that a short positive wait such as 0.0004 s becomes 1 ms, not 0.
  const int ms = static_cast<int>(std::ceil(seconds * 1000.0));
  return ::poll(&p, 1, ms) == 0;
}

void LocalHttpServer::serve() {
  // libssl writes with write(), which raises SIGPIPE on a connection the client has closed; a
  // signal raised by this thread's write stays pending on it and ends with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop simply polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is waiting at the same
    // time.
    if ((p[1].revents & POLLIN) != 0) {
      return;
    }
    if ((p[0].revents & POLLIN) != 0) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        continue;
      }
      SSL_CTX* ctx = nullptr;
      {
        // The lock covers only the fetch. The context stays valid without it, since it is set once
        // and freed after the thread has been joined.
        std::lock_guard lock(mutex_);
        ctx = tls_ ? tls_->ctx : nullptr;
      }
      if (ctx == nullptr) {
        Connection connection(std::move(fd), nullptr);
        answer(connection);
        continue;
      }
      // These limits stay on the socket after the handshake, so they also bound the reads and
      // writes in answer().
      const timeval limit{tls_handshake_limit_s, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx);
      if (ssl == nullptr) {
        continue;
      }
      const int raw = fd.get();
      // From here the session is freed with the connection, also when the handshake fails.
      Connection connection(std::move(fd), ssl);
      if (SSL_set_fd(ssl, raw) == 1 && SSL_accept(ssl) == 1) {
        answer(connection);
      }
      // OpenSSL keeps its error queue per thread, and this thread goes on to serve other
      // connections.
      ERR_clear_error();
    }
  }
}

// Returning early at any point closes the connection, because serve() destroys it next. A request
// that never becomes complete is therefore neither recorded nor given to the handler.
void LocalHttpServer::answer(Connection& connection) {
  const int fd = connection.fd();
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  HttpExchange exchange;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // Bytes already decrypted are read without polling, as the socket may show nothing for them.
    // Otherwise 10 s of silence or a stop ends the connection.
    if (!connection.buffered() && (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN) != 0)) {
      return;
    }
    char buffer[4096];
    const ssize_t n = connection.receive(buffer, sizeof buffer);
    if (n <= 0) {
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    // The head is parsed once, when its blank line has arrived; the search covers all data so far,
    // so the blank line may be split between reads.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = data.substr(0, header_end);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const std::size_t sp1 = request_line.find(' ');
      const std::size_t sp2 = request_line.find(' ', sp1 + 1);
      exchange.method = request_line.substr(0, sp1);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4: "/a?x=1", with path "/a" and query "x=1".
      exchange.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::size_t q = exchange.target.find('?');
      exchange.path = exchange.target.substr(0, q);
      exchange.query = q == std::string::npos ? "" : exchange.target.substr(q + 1);
      // line_end points at the line break before the next field, hence the 2 added to it. The last
      // field has no break behind it, and npos then ends the loop.
      while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) {
            // Lower case lets the content-length lookup below match whatever spelling the client
            // used.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          exchange.headers[name] = value;
        }
        line_end = next;
      }
      if (auto it = exchange.headers.find("content-length"); it != exchange.headers.end()) {
        content_length = std::stoul(it->second);
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 50 bytes with a content length of 7 is
    // complete at 61 bytes. Without a content length the body is empty.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
      exchange.body = data.substr(header_end + 4, content_length);
      break;
    }
  }
  {
    // Recorded before the handler runs, and unlocked again, so the handler may itself call
    // requests() or url() without a deadlock.
    std::lock_guard lock(mutex_);
    requests_.push_back(exchange);
  }
  const HttpReply reply = handler_(exchange);
  if (reply.delay_s > 0 && !wait(reply.delay_s)) {
    return;
  }
  // Comes after the delay, so a reply can combine both: silence first, then a closed connection.
  if (reply.hang_up) {
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                     "\r\nContent-Type: " + reply.content_type +
                     (reply.chunked ? std::string("\r\nTransfer-Encoding: chunked")
                                    : "\r\nContent-Length: " + std::to_string(reply.body.size())) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  if (!connection.send_all(head)) {
    return;
  }
  if (reply.chunked) {
    std::string chunks;
    // With 2500 bytes and the default size of 1000, the chunk headers are 3e8, 3e8 and 1f4, and
    // the zero chunk ends the body. chunk_bytes must be above 0 for the loop to advance.
    for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk_bytes) {
      const std::string piece = reply.body.substr(at, reply.chunk_bytes);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunks += size + piece + "\r\n";
    }
    connection.send_all(chunks + "0\r\n\r\n");
    return;
  }
  if (reply.trickle_s <= 0) {
    connection.send_all(reply.body);
    return;
  }
  for (char c : reply.body) {
    // Waits before every byte, the first included: 5 bytes at 0.2 s take about one second. Chunked
    // replies have returned above and are not slowed.
    if (!wait(reply.trickle_s) || !connection.send_all(std::string(1, c))) {
      return;
    }
  }
}

}  // namespace damvex::testing
