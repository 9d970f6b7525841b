/*
 * Builds the GnuTLS side of a QUIC handshake authenticated by raw ed25519 keys instead of
 * certificates. TlsCredentials::make derives the key pair from a 32-byte seed and parses the fixed
 * priority string once, and make_session configures each session with it, ngtcp2's hooks, ALPN and
 * the TlsLink passed in. During the handshake, verify_peer and client_hello_hook reach that
 * TlsLink through the session pointer and record why a peer was refused in link->failure.
 * negotiated_alpn reads the agreed protocol afterwards.
 */
#include "quic/detail/tls_gnutls.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "crypto/ed25519.h"

namespace kiv::quic::detail {

namespace {

// One key-exchange group: a hello offers a key share for each group of
// another kind it lists, and both ends of a connection are this code, so a
// second group would only cost a key generation per dial.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";

std::string gnutls_text(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// The pointer is the TlsLink that make_session stored with gnutls_session_set_ptr.
TlsLink* link_of(gnutls_session_t s) { return static_cast<TlsLink*>(gnutls_session_get_ptr(s)); }

Error peer_auth(const char* text) { return Error{Error::Kind::PeerAuth, text}; }

// Reads the peer's raw key, requires ed25519 and, when dialing, the dialed id.
int verify_peer(gnutls_session_t s) {
    TlsLink* link = link_of(s);
    // Without a link there is nowhere to record a reason, so the peer is refused silently.
    if (!link) return -1;
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
        link->failure = peer_auth("peer did not present a raw public key");
        return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    // Exactly one key must be presented: a raw-key peer sends just its own.
    if (!certs || n != 1) {
        link->failure = peer_auth("peer presented no key");
        return -1;
    }
    gnutls_pubkey_t pk = nullptr;
    // An allocation failure refuses the peer without recording a reason.
    if (gnutls_pubkey_init(&pk) < 0) return -1;
    int ok = -1;
    gnutls_datum_t x{};
    gnutls_ecc_curve_t curve{};
    if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
        link->failure = peer_auth("peer key does not decode");
    } else if (gnutls_pubkey_get_pk_algorithm(pk, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
        link->failure = peer_auth("peer key is not ed25519");
    } else if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) < 0 || curve != GNUTLS_ECC_CURVE_ED25519 ||
               x.size != 32) {
        link->failure = peer_auth("peer key is not ed25519");
    } else {
        KeyBytes key{};
        std::memcpy(key.data(), x.data, 32);
        // When dialing, a key other than the expected one fails; reached_self then records whether
        // that key was this endpoint's own, meaning the dial reached itself.
        if (link->expected_peer && *link->expected_peer != key) {
            link->failure = peer_auth("peer is not the dialed endpoint id");
            link->reached_self = link->own_key == key;
        } else {
            link->peer = key;
            ok = 0;
        }
    }
    // The export allocates x.data, which is freed on every path, as is pk.
    if (x.data) gnutls_free(x.data);
    gnutls_pubkey_deinit(pk);
    return ok;
}

// GnuTLS accepts a hello without ALPN even when ALPN is mandatory; refuse it.
int client_hello_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t*) {
    // The hook is called for one message kind and stage, but it still acts only after an incoming
    // ClientHello has been processed.
    if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_POST || !incoming) return 0;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s, &proto) < 0) {
        if (TlsLink* link = link_of(s)) link->failure = Error{Error::Kind::Tls, "no common ALPN"};
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

}  // namespace

std::expected<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::make(
    std::span<const std::uint8_t, 32> seed) {
    std::shared_ptr<TlsCredentials> c(new TlsCredentials());
    // The public key derived from the seed serves both the private-key and public-key imports
    // below.
    ed25519_public_key(seed, std::span<std::uint8_t, ED25519_KEY_LEN>(c->public_key_.data(), ED25519_KEY_LEN));

    int rc = gnutls_certificate_allocate_credentials(&c->cred_);
    // On these early returns, c's destructor frees whichever handles were set.
    if (rc < 0) return std::unexpected(gnutls_text("credentials", rc));
    // Parsed once here rather than for every session.
    rc = gnutls_priority_init(&c->priority_, PRIORITY, nullptr);
    if (rc < 0) return std::unexpected(gnutls_text("tls priority", rc));

    gnutls_privkey_t priv = nullptr;
    gnutls_pubkey_t pub = nullptr;
    rc = gnutls_privkey_init(&priv);
    if (rc < 0) return std::unexpected(gnutls_text("private key", rc));
    gnutls_datum_t x{c->public_key_.data(), 32};
    // The seed is copied by the import; the datum points at the caller's bytes.
    gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
    rc = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rc < 0) {
        gnutls_privkey_deinit(priv);
        return std::unexpected(gnutls_text("private key", rc));
    }
    rc = gnutls_pubkey_init(&pub);
    if (rc >= 0) rc = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
    if (rc < 0) {
        if (pub) gnutls_pubkey_deinit(pub);
        gnutls_privkey_deinit(priv);
        return std::unexpected(gnutls_text("public key", rc));
    }
    gnutls_pcert_st pcert{};
    rc = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // pcert owns pub from here
    if (rc < 0) {
        gnutls_pubkey_deinit(pub);
        gnutls_privkey_deinit(priv);
        return std::unexpected(gnutls_text("raw public key", rc));
    }
    // From here the credentials own both the pcert and the private key, so the success path frees
    // neither.
    rc = gnutls_certificate_set_key(c->cred_, nullptr, 0, &pcert, 1, priv);  // cred owns both now
    if (rc < 0) {
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(priv);
        return std::unexpected(gnutls_text("set key", rc));
    }
    return c;
}

TlsCredentials::~TlsCredentials() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<gnutls_session_t, std::string> make_session(bool server, const TlsCredentials& cred,
                                                          const std::vector<std::string>& alpns, TlsLink* link) {
    gnutls_session_t s = nullptr;
    // Raw public keys are enabled, and session tickets are not sent unless asked for.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_AUTO_SEND_TICKET;
    int rc = gnutls_init(&s, flags);
    if (rc < 0) return std::unexpected(gnutls_text("tls session", rc));
    auto fail = [&](const char* what, int code) -> std::expected<gnutls_session_t, std::string> {
        gnutls_deinit(s);
        return std::unexpected(gnutls_text(what, code));
    };
    rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
    // ngtcp2 returns its own code, not a GnuTLS one, so there is no GnuTLS text to report.
    if (rc != 0) {
        gnutls_deinit(s);
        return std::unexpected("tls session: QUIC configuration failed");
    }
    rc = gnutls_priority_set(s, cred.priority());
    if (rc < 0) return fail("tls priority", rc);
    rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.handle());
    if (rc < 0) return fail("tls credentials", rc);
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns)
        protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                        static_cast<unsigned>(a.size())});
    // Mandatory ALPN fails the handshake when no protocol is shared; with server precedence the
    // server's order decides, so a server listing {"a","b"} picks "a" from a client offering
    // {"b","a"}.
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rc < 0) return fail("tls alpn", rc);
    if (server) {
        // The client must present its key too, so both ends are authenticated by verify_peer.
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, client_hello_hook);
    }
    gnutls_session_set_verify_function(s, verify_peer);
    // The callbacks read this link during the handshake, so it must stay valid for as long as the
    // session can call them.
    gnutls_session_set_ptr(s, link);
    return s;
}

std::optional<std::string> negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    // Gives nothing before a protocol has been agreed.
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace kiv::quic::detail
