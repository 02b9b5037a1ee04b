#include "server/net/tcp.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "server/config/args.hpp"

namespace ov::server::net {

Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address: " + std::string(addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  auto p = parse_unsigned_decimal(port);
  if (!p || port.empty() || port[0] == '+' || *p > 65535) return Error("invalid port in address: " + std::string(addr));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return Error("invalid socket address: " + std::string(addr));
  if (host.empty()) return Error("invalid socket address: " + std::string(addr));
  return std::make_pair(std::string(host), static_cast<uint16_t>(*p));
}

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> bind_listener(std::string addr) {
  auto hp = split_host_port(addr);
  if (!hp.ok()) co_return Error(hp.message());
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp.value().first, std::to_string(hp.value().second),
                                                       tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error(rec.message());
  std::optional<std::string> last_error;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex));
    boost::system::error_code ec;
    tcp::endpoint ep = entry.endpoint();
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last_error = ec.message();
  }
  co_return Error(last_error.value_or("could not resolve to any address"));
}

void close_acceptor(const std::shared_ptr<tcp::acceptor>& a) {
  asio::post(a->get_executor(), [a] {
    boost::system::error_code ec;
    a->close(ec);
  });
}

void ListenerSet::add(const std::shared_ptr<tcp::acceptor>& a) {
  std::lock_guard g(mu_);
  acceptors_.push_back(a);
}

void ListenerSet::close_all() {
  std::lock_guard g(mu_);
  for (auto& w : acceptors_)
    if (auto a = w.lock()) close_acceptor(a);
  acceptors_.clear();
}

}  // namespace ov::server::net
