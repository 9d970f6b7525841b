#pragma once
// TLS 1.3 with raw ed25519 public keys for the QUIC core: the endpoint's own
// credentials and the per-connection session. Private to platform/quic.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/types.h"

namespace kiv::quic::detail {

using KeyBytes = std::array<std::uint8_t, 32>;

// TlsCredentials: one endpoint's key pair loaded as a raw-public-key
// certificate, and its TLS priorities; shared by all sessions of the endpoint.
class TlsCredentials {
public:
    // The public key is always derived from the seed here.
    static std::expected<std::shared_ptr<TlsCredentials>, std::string> make(std::span<const std::uint8_t, 32> seed);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    const KeyBytes& public_key() const { return public_key_; }
    gnutls_certificate_credentials_t handle() const { return cred_; }
    gnutls_priority_t priority() const { return priority_; }

private:
    TlsCredentials() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    KeyBytes public_key_{};
};

// TlsLink: what a session's callbacks reach through the session pointer. The
// ngtcp2 conn_ref comes first so the crypto helper finds it at the same address.
struct TlsLink {
    ngtcp2_crypto_conn_ref conn_ref{};
    std::optional<KeyBytes> expected_peer;  // the dialed id (client side)
    std::optional<KeyBytes> own_key;        // this endpoint's id (client side)
    bool reached_self = false;              // the refused peer key was own_key
    std::optional<KeyBytes> peer;           // the authenticated peer key
    std::optional<Error> failure;           // why the peer was refused
};

// A configured session for one QUIC connection; the caller owns it and
// frees it with gnutls_deinit.
std::expected<gnutls_session_t, std::string> make_session(bool server, const TlsCredentials& cred,
                                                          const std::vector<std::string>& alpns, TlsLink* link);

// The negotiated ALPN, if any.
std::optional<std::string> negotiated_alpn(gnutls_session_t session);

}  // namespace kiv::quic::detail
