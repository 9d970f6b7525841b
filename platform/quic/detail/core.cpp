#include "quic/detail/core.h"

#include "base/thread.h"
#include "quic/detail/endpoint.h"
#include "quic/detail/tls_gnutls.h"

namespace kiv::quic::detail {

void run_wakes(std::vector<Wake>& wakes) {
    std::vector<Wake> w;
    w.swap(wakes);
    for (auto& f : w) f();
    // The room goes back for the next turn, unless a wake queued more.
    w.clear();
    if (wakes.empty()) wakes.swap(w);
}

void take_waiters(std::vector<Wake>& from, std::vector<Wake>& into) {
    for (auto& w : from) into.push_back(std::move(w));
    from.clear();
}

ConnRef::ConnRef(std::shared_ptr<ConnCore> c) : c_(std::move(c)) {
    if (c_) c_->acquire();
}
ConnRef::ConnRef(const ConnRef& o) : c_(o.c_) {
    if (c_) c_->acquire();
}
ConnRef& ConnRef::operator=(const ConnRef& o) {
    if (this != &o) {
        drop();
        c_ = o.c_;
        if (c_) c_->acquire();
    }
    return *this;
}
ConnRef& ConnRef::operator=(ConnRef&& o) noexcept {
    if (this != &o) {
        drop();
        c_ = std::move(o.c_);
    }
    return *this;
}
ConnRef::~ConnRef() { drop(); }
void ConnRef::drop() {
    if (c_) {
        c_->release();
        c_.reset();
    }
}

std::expected<std::shared_ptr<EndpointCore>, Error> EndpointCore::bind(const EndpointConfig& cfg) {
    auto config_error = [](std::string text) { return std::unexpected(Error{Error::Kind::Config, std::move(text)}); };
    if (cfg.alpns.empty()) return config_error("no ALPN identifiers");
    for (const auto& a : cfg.alpns)
        if (a.empty() || a.size() > 31) return config_error("bad ALPN identifier \"" + a + "\"");
    if (cfg.bind_addrs.empty()) return config_error("no bind address");
    auto tls = TlsCredentials::make(cfg.seed);
    if (!tls) return std::unexpected(Error{Error::Kind::Tls, tls.error()});
    auto loop = std::make_shared<Loop>();
    auto owned = std::make_unique<EndpointImpl>(loop, cfg, *tls);
    if (auto r = owned->open_sockets(); !r) return std::unexpected(r.error());
    // A plain thread: only runtime workers carry names. Started before the
    // endpoint is shared, so that one it could not get is released here, with
    // nothing of it on the loop yet.
    if (auto started = kiv::spawn_thread("endpoint loop", kiv::DEEP_STACK, [loop] { loop->io.run(); }); !started)
        return std::unexpected(Error{Error::Kind::Socket, std::move(started.error().text)});
    std::shared_ptr<EndpointImpl> ep(owned.release(), [loop](EndpointImpl* p) {
        // Sockets belong to the loop thread; the loop ends after this.
        asio::post(loop->io, [p] { delete p; });
    });
    ep->start();
    return std::shared_ptr<EndpointCore>(ep);
}

}  // namespace kiv::quic::detail
