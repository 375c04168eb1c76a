// The HTTP transport: an acceptor and the connections on two I/O threads, each
// connection on a strand of its own; a request read whole is handed to the
// worker pool, whose reply is posted back to the connection's strand and
// written in one write. Requests on a connection are answered one after the
// other, in order: pipelined ones wait in the read buffer, not on a timer.
#include "server/http.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/access_log.h"
#include "server/addresses.h"
#include "server/routes.h"
#include "server/service.h"

namespace qzserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Accepts connections, reads requests, runs their handlers and writes the replies. Serve builds a
// Server, an Api and a Listener; the Listener admits each socket as a Conn, which reads a request,
// hands it to the pool, where the Router calls into Api, and gets the Reply posted back to write.
// A Conn's changing state belongs to its strand, the Server's counts and sessions to its mutex,
// and handlers reach the database through WithDb and a Lease. Shutting down closes the acceptor
// and stops the sessions, after which the two I/O threads run out of work and Serve returns.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;

// --- Connections ------------------------------------------------------------
class Session {
 public:
  // A base without the stream's type, so that Server can keep plain and TLS connections in one
  // map.
  virtual ~Session() = default;
  virtual void Stop() = 0;  // on any thread
};

// What all connections share. Serve fills router, proxies and tls before the first connection, so
// the threads use them without the mutex. o is a reference: the options must outlive the Server.
struct Server {
  const ServeOptions& o;
  net::io_context& ioc;
  net::thread_pool pool;
  Router router;
  std::vector<Cidr> proxies;
  // Read and replaced (SIGHUP) on the listener's strand only; each TLS
  // connection holds the one it began with.
  std::shared_ptr<ssl::context> tls;

  std::mutex mu;  // guards what follows
  int open = 0;
  std::unordered_map<std::string, int> perAddress;
  // Weak, so that the map keeps no connection alive; the destructor of Conn removes the entry.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;

  Server(const ServeOptions& options, net::io_context& io)
      : o(options), ioc(io), pool(static_cast<std::size_t>(options.threads)) {}

  // Counts a new connection in; false when it is one too many.
  bool Admit(const std::string& peer, bool exempt) {
    // Each success must be matched by one Leave, which the destructor of Conn calls. An exempt
    // peer is counted like the others, so that Leave can lower both counts alike, but the limit
    // for one address does not turn it away.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping || open >= o.maxConnections) return false;
    if (!exempt && perAddress[peer] >= o.maxPerAddress) return false;
    ++open;
    ++perAddress[peer];
    return true;
  }
  void Leave(const std::string& peer, Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    --open;
    auto it = perAddress.find(peer);
    // An address with no connection left is erased, or the map would grow with every address ever
    // seen.
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
    sessions.erase(s);
  }
  void Enter(const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.emplace(s.get(), s);
  }
  void StopAll() {
    // The shared_ptrs are gathered under the lock but dropped after it: the last one to go runs
    // the destructor of Conn, which calls Leave, and Leave locks mu again.
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      for (auto& [p, w] : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->Stop();
  }
};

template <typename Stream>
class Conn : public Session, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  Conn(Server& server, tcp::socket socket, net::ip::address peer)
      : server_(server),
        tls_(server.tls),
        stream_(MakeStream(tls_.get(), std::move(socket))),
        peer_(std::move(peer)) {
    peerText_ = peer_.to_string();
    countedAs_ = CountedAs(peer_, server_.o.ipv6Prefix);
  }
  ~Conn() override { server_.Leave(countedAs_, this); }

  void Start() {
    // Not possible in the constructor, as shared_from_this works only once a shared_ptr owns the
    // object. The caller is on the acceptor's strand, hence the dispatch to this one.
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->Lowest().expires_after(std::chrono::seconds(self->server_.o.readTimeout));
        // Reading, not Idle: Stop then lets the handshake finish, and WaitForRequest closes the
        // connection after it.
        self->state_ = State::Reading;
        self->stream_.async_handshake(ssl::stream_base::server,
                                      [self](const beast::error_code& ec) {
                                        if (ec) return self->Close(false);
                                        self->WaitForRequest();
                                      });
      } else {
        self->WaitForRequest();
      }
    });
  }

  void Stop() override {
    // Posted, because state_ may be changing on the strand. Only an idle read is cancelled, and
    // its handler then closes; in the other states the step under way goes on, and Write or
    // WaitForRequest sees stopping_ later.
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (self->state_ == State::Idle) self->Lowest().cancel();
    });
  }

 private:
  enum class State { Idle, Reading, Working, Writing, Closing };

  static Stream MakeStream(ssl::context* tls, tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Waits, up to the idle timeout, for the next request's first bytes.
  void WaitForRequest() {
    if (stopping_) return Close(false);
    // A pipelined request is already here, at least in part; waiting on the socket first could
    // last until the idle timeout although its bytes have come.
    if (buffer_.size() > 0) return ReadRequest();
    // An idle connection gives back the memory that a larger request took.
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    state_ = State::Idle;
    Lowest().expires_after(std::chrono::seconds(server_.o.idleTimeout));
    stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](
                                                       const beast::error_code& ec, std::size_t n) {
      if (ec) return self->Close(false);
      self->buffer_.commit(n);
      self->ReadRequest();
    });
  }

  // Reads the whole request within the read timeout.
  void ReadRequest() {
    state_ = State::Reading;
    start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser_->body_limit(kBodyLimit);
    Lowest().expires_after(std::chrono::seconds(server_.o.readTimeout));
    // The headers first: how the body is framed is checked before any of it
    // is read.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
          if (ec) return self->OnRequest(ec);
          if (!self->FramedPlainly()) {
            const auto& msg = self->parser_->get();
            const std::string target(msg.target());
            self->client_ = self->peerText_;
            LogLine(self->client_, std::string(msg.method_string()),
                    target.substr(0, target.find('?')), 400, self->start_, "");
            return self->Write(
                Refusal(400, "Transfer-Encoding other than chunked, or with Content-Length"), false,
                false);
          }
          if (self->parser_->is_done()) return self->OnRequest(ec);
          http::async_read(self->stream_, self->buffer_, *self->parser_,
                           [self](const beast::error_code& e, std::size_t) { self->OnRequest(e); });
        });
  }

  // A body is framed by Content-Length, or by Transfer-Encoding: chunked
  // alone; any other coding, or both headers, could be read two ways by the
  // servers and proxies on its path (a request smuggled in a body).
  bool FramedPlainly() const {
    const auto& msg = parser_->get();
    int codings = 0;
    bool chunked = true;
    for (const auto& field : msg) {
      if (field.name() != http::field::transfer_encoding) continue;
      ++codings;
      std::string v(field.value());
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      chunked = chunked && beast::iequals(v, "chunked");
    }
    if (codings == 0) return true;
    return codings == 1 && chunked && msg.find(http::field::content_length) == msg.end();
  }

  void OnRequest(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream && buffer_.size() == 0 && !parser_->got_some()) {
      return Close(false);
    }
    const auto& msg = parser_->get();
    // Empty until the request line has been read whole.
    const std::string method(msg.method_string()), target(msg.target());
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) {
      // Too slow: logged, and cut off without a word.
      LogLine(peerText_, method, target.substr(0, target.find('?')), 408, start_, "");
      return Close(false);
    }
    if (ec) {
      // After a parse error it is unknown where the next request would begin, so the connection is
      // closed behind the reply, whatever the client asked for.
      const int status = ec == http::error::body_limit     ? 413
                         : ec == http::error::header_limit ? 431
                                                           : 400;
      const char* words = status == 413   ? "request body over 16 KiB"
                          : status == 431 ? "request headers over 16 KiB"
                                          : "bad request";
      client_ = peerText_;
      LogLine(client_, method, target.substr(0, target.find('?')), status, start_, "");
      return Write(Refusal(status, words), false, false);
    }
    auto req = std::make_shared<Request>();
    req->method = method;
    const std::size_t q = target.find('?');
    // The query is cut off before decoding, so that an encoded question mark stays part of the
    // path.
    bool ok = PercentDecode(target.substr(0, q), false, &req->path);
    if (ok && q != std::string::npos) {
      const std::string query = target.substr(q + 1);
      std::size_t at = 0;
      // Pairs are split before decoding too. "a=1&b&a=2" gives b an empty value and a the value 2,
      // as the last one wins; a pair without a name is skipped. After the last pair `at` is one
      // past the size, which ends the loop.
      while (ok && at <= query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        const std::size_t eq = pair.find('=');
        std::string name, value;
        ok = PercentDecode(pair.substr(0, eq), true, &name) &&
             (eq == std::string::npos || PercentDecode(pair.substr(eq + 1), true, &value));
        if (ok && !name.empty()) req->query[name] = value;
        at = amp + 1;
      }
    }
    std::vector<std::string> forwarded;
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
        forwarded.emplace_back(field.value());
      }
    }
    req->body = msg.body();
    req->tls = kTls;
    req->client = ClientAddress(server_.proxies, peer_, forwarded);
    client_ = req->client;
    const bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    if (!ok) {
      LogLine(client_, method, req->path.empty() ? target : req->path, 400, start_, "");
      return Write(Refusal(400, "bad request"), false, head);
    }
    state_ = State::Working;
    // The worker pool answers; the reply comes back to this connection's strand.
    auto work = net::make_work_guard(server_.ioc);
    // While the worker runs, this connection has no socket operation pending, so during a shutdown
    // the io_context could run out of work and return before the reply is posted. The guard
    // travels with the request and then with the reply to prevent that. The stream is left to the
    // strand: the worker only posts to it.
    net::post(server_.pool, [self = this->shared_from_this(), req, keepAlive, head,
                             work = std::move(work)]() mutable {
      std::string route;
      Reply reply;
      try {
        reply = self->server_.router.Handle(*req, &route);
      } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
        reply = Refusal(500, "internal error");
      }
      LogLine(req->client, req->method, route.empty() ? req->path : route, reply.status,
              self->start_, reply.licenceId, route);
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply), keepAlive, head, work = std::move(work)] {
                  self->Write(reply, keepAlive, head);
                });
    });
  }

  // The reply in one write: headers and body gathered into one buffer.
  void Write(const Reply& reply, bool keepAlive, bool head) {
    const bool again = keepAlive && !stopping_;
    // When the headers were not read whole there is no version to copy, and HTTP/1.1 is used.
    http::response<http::string_body> res{
        static_cast<http::status>(reply.status),
        parser_ && parser_->is_header_done() ? parser_->get().version() : 11};
    if (!reply.body.empty()) res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(again);
    // Sets Content-Length from the body, so it must come after the body is in place. A HEAD reply
    // then states the length of the body it leaves out.
    res.prepare_payload();
    std::ostringstream text;
    if (head) {
      text << res.base();
    } else {
      text << res;
    }
    // Kept in a member because async_write only refers to the bytes, which must last until its
    // handler runs.
    out_ = text.str();
    state_ = State::Writing;
    Lowest().expires_after(std::chrono::seconds(server_.o.readTimeout));
    net::async_write(
        stream_, net::buffer(out_),
        [self = this->shared_from_this(), again](const beast::error_code& ec, std::size_t) {
          // The connection may now sit idle for long, so the memory of a large reply is given
          // back.
          self->out_.clear();
          self->out_.shrink_to_fit();
          if (ec) return self->Close(false);
          if (again) return self->WaitForRequest();
          self->Close(true);
        });
  }

  // Ends the connection. After a reply that closes it, what the client still
  // sends is read and dropped for a moment, so that the reply is not lost to a
  // reset; TLS says close_notify first.
  void Close(bool gently) {
    if (state_ == State::Closing) return;
    state_ = State::Closing;
    beast::error_code ignored;
    if (!gently) {
      // No reply is waiting to arrive here, so both directions end at once, and TLS sends no
      // close_notify.
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().close();
      return;
    }
    // One second for the whole ending: Drain does not set the timer anew.
    Lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](const beast::error_code&) { self->Lowest().close(); });
    } else {
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    // A client that keeps sending is cut off once more than 64 KiB have been dropped, or by the
    // timer set in Close. The buffer is emptied before each read, so 4096 bytes always fit under
    // its maximum.
    if (drained_ > 64 * 1024) return Lowest().close();
    buffer_.consume(buffer_.size());
    Lowest().async_read_some(
        buffer_.prepare(4096),
        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
          self->drained_ += n;
          if (ec) return self->Lowest().close();
          self->buffer_.commit(n);
          self->Drain();
        });
  }

  Server& server_;
  std::shared_ptr<ssl::context> tls_;  // the certificate it began with, for its whole life
  Stream stream_;
  net::ip::address peer_;
  std::string peerText_, client_;
  std::string countedAs_;  // the peer as the connection limits count it
  // The maximum is 16384 + 16384 + 4096 = 36864 bytes: the largest headers and body allowed, with
  // some room to spare.
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit + 4096};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  State state_ = State::Idle;
  bool stopping_ = false;
  std::size_t drained_ = 0;
  Clock::time_point start_ = Clock::now();
};

// The TLS context of --tls-cert and --tls-key; null, and *why, when they do
// not load or do not belong together.
std::shared_ptr<ssl::context> LoadTls(const ServeOptions& o, std::string* why) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3);
    *why = o.tlsCert;
    tls->use_certificate_chain_file(o.tlsCert);
    *why = o.tlsKey;
    tls->use_private_key_file(o.tlsKey, ssl::context::pem);
    why->clear();
    return tls;
  } catch (const boost::system::system_error& e) {
    *why += ": " + e.code().message();
  } catch (const std::exception& e) {
    *why += std::string(": ") + e.what();
  }
  return nullptr;
}

// Tells OnAccept whether to try again. Too many open files may pass, so that gives true; a bad
// descriptor means the listening socket itself is gone, so that gives false and the server stops.
// An error not listed counts as passing.
bool Retryable(const boost::system::error_code& ec) {
  // What accept(2) reports of the connection or of a shortage, not of the
  // listening socket itself.
  return ec != net::error::bad_descriptor && ec != net::error::invalid_argument &&
         ec != net::error::not_socket && ec != net::error::operation_not_supported &&
         ec != net::error::fault && ec != net::error::operation_aborted;
}

class Listener {
 public:
  Listener(Server& server, tcp::acceptor& acceptor)
      : server_(server),
        acceptor_(acceptor),
        timer_(acceptor.get_executor()),
        signals_(acceptor.get_executor(), SIGTERM, SIGINT),
        reload_(acceptor.get_executor(), SIGHUP) {
    const char* lose = std::getenv("QZ_SERVER_TEST_LOSE_LISTENER");
    loseListener_ = lose != nullptr && *lose != '\0';
  }

  void Start() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Shut();
    });
    WaitForReload();
    Accept();
  }
  const std::string& Lost() const { return lost_; }

 private:
  void Accept() {
    // Each socket is made on a new strand, which its Conn then uses for its handlers; OnAccept
    // itself runs on the acceptor's strand.
    acceptor_.async_accept(
        net::make_strand(server_.ioc),
        [this](const boost::system::error_code& ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (closed_) return;
    if (ec) {
      if (!Retryable(ec)) {
        lost_ = ec.message();
        return Shut();
      }
      // A shortage of descriptors or memory passes: try again shortly, saying
      // so once for each run of failures.
      if (backoff_ == 0) {
        (void)std::fprintf(stderr, "qz-server: accepting a connection: %s (trying again)\n",
                           ec.message().c_str());
      }
      backoff_ = std::min(backoff_ == 0 ? 10 : backoff_ * 2, 1000);
      timer_.expires_after(std::chrono::milliseconds(backoff_));
      timer_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !closed_) Accept();
      });
      return;
    }
    backoff_ = 0;
    boost::system::error_code e;
    const tcp::endpoint peer = socket.remote_endpoint(e);
    if (!e) {
      const net::ip::address addr = Plain(peer.address());
      if (server_.Admit(CountedAs(addr, server_.o.ipv6Prefix), Trusted(server_.proxies, addr))) {
        socket.set_option(tcp::no_delay(true), e);
        std::shared_ptr<Session> s;
        if (server_.tls) {
          auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
              server_, std::move(socket), addr);
          server_.Enter(c);
          c->Start();
        } else {
          auto c = std::make_shared<Conn<beast::tcp_stream>>(server_, std::move(socket), addr);
          server_.Enter(c);
          c->Start();
        }
      } else {
        socket.close(e);  // one too many: closed at once
      }
    }
    if (loseListener_) {
      // For the tests: the listening socket goes as if the system took it.
      (void)::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      loseListener_ = false;
    }
    Accept();
  }

  // SIGHUP: the TLS certificate and key read again. New connections get the
  // new pair; open ones keep theirs. A pair that fails to load leaves the old
  // one serving, and says why.
  void WaitForReload() {
    reload_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec || closed_) return;
      if (!server_.tls) {
        (void)std::fprintf(stderr, "qz-server: SIGHUP: no TLS certificate to reload\n");
      } else {
        std::string why;
        if (auto fresh = LoadTls(server_.o, &why)) {
          server_.tls = std::move(fresh);
          (void)std::fprintf(stderr, "qz-server: TLS certificate reloaded from %s\n",
                             server_.o.tlsCert.c_str());
        } else {
          (void)std::fprintf(stderr,
                             "qz-server: TLS certificate not reloaded, the old one stays: %s\n",
                             why.c_str());
        }
      }
      WaitForReload();
    });
  }

  // Stops listening and lets the connections finish what they are doing.
  void Shut() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
    signals_.cancel(ignored);
    reload_.cancel(ignored);
    server_.StopAll();
  }

  Server& server_;
  tcp::acceptor& acceptor_;
  net::steady_timer timer_;
  net::signal_set signals_;
  net::signal_set reload_;
  int backoff_ = 0;
  bool closed_ = false;
  bool loseListener_ = false;
  std::string lost_;
};

// The limit of open files raised to what the system allows this process, so
// that --max-connections is what limits connections.
void RaiseFileLimit() {
  struct rlimit r {};
  // A process may raise its soft limit up to the hard one without privileges; if that fails, the
  // old limit stays.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

void CheckProxies(const std::vector<std::string>& cidrs) {
  // Parses only for the exception, std::invalid_argument at the first bad entry; Serve parses the
  // list again for its own use.
  for (const std::string& c : cidrs) (void)ParseCidr(c);
}

int Serve(const ServeOptions& o) {
  (void)signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  net::io_context ioc(2);
  Server server(o, ioc);
  for (const std::string& c : o.trustedProxies) server.proxies.push_back(ParseCidr(c));
  if (!o.tlsCert.empty()) {
    std::string why;
    server.tls = LoadTls(o, &why);
    if (!server.tls) {
      (void)std::fprintf(stderr, "qz-server: serve: cannot use the TLS certificate or key: %s\n",
                         why.c_str());
      return 1;
    }
  }
  Service service(o);
  service.AddRoutes(server.router);
  service.StartBackground();

  const std::string where = o.host + ":" + std::to_string(o.port);
  tcp::acceptor acceptor(net::make_strand(ioc));
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  const auto found = resolver.resolve(o.host, std::to_string(o.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (!ec && found.empty()) ec = net::error::host_not_found;
  if (!ec) {
    const tcp::endpoint ep = found.begin()->endpoint();
    // SO_REUSEADDR lets a restart take the port from connections still in
    // TIME_WAIT; no other server may share a port being listened on.
    if (!acceptor.open(ep.protocol(), ec) &&
        !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) && !acceptor.bind(ep, ec)) {
      acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) {
    (void)std::fprintf(stderr, "qz-server: serve: cannot listen on %s: %s\n", where.c_str(),
                       ec.message().c_str());
    return 1;
  }
  Listener listener(server, acceptor);
  listener.Start();
  (void)std::fprintf(stderr, "qz-server: serving %s on %s\n", o.tlsCert.empty() ? "HTTP" : "HTTPS",
                     where.c_str());
  std::thread second([&ioc] { ioc.run(); });
  ioc.run();
  second.join();
  // Every connection has ended; the workers have nothing left to do.
  server.pool.join();
  if (!listener.Lost().empty()) {
    (void)std::fprintf(stderr, "qz-server: serve: the listening socket was lost: %s\n",
                       listener.Lost().c_str());
    return 1;
  }
  (void)std::fprintf(stderr, "qz-server: stopped\n");
  return 0;
}

}  // namespace qzserver
