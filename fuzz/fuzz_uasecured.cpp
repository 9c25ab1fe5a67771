// Secured OPC UA chunks as they come from the server. The first byte picks the policy, the mode, the
// asymmetric (OPN) or symmetric (MSG) form, and the key size (2048 bits, or 4096 with the extra padding
// byte). The rest is either opened as it is, where every length, padding byte and signature must be
// checked before use, or taken as a body that the server's side secures, one byte of it changed by the
// second byte, then opened: the untouched chunk must come back whole and any change must be refused.
#include "uabinary.h"
#include "uaframing.h"
#include "uasecuritypolicies.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>

namespace {

struct Credentials
{
    QByteArray certificate;
    QByteArray privateKey;
};

Credentials make(int bits)
{
    EVP_PKEY* key = EVP_RSA_gen(unsigned(bits));
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_sign(x509, key, EVP_sha256());
    Credentials result;
    result.certificate.resize(i2d_X509(x509, nullptr));
    auto* out = reinterpret_cast<unsigned char*>(result.certificate.data());
    i2d_X509(x509, &out);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    result.privateKey.resize(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr));
    out = reinterpret_cast<unsigned char*>(result.privateKey.data());
    i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_free(x509);
    EVP_PKEY_free(key);
    return result;
}

const QString kPolicies[] = {
    QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
    QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"),
    QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss")};

// The gateway's policy and the server's mirror of it, with the keys of token 1 derived on both.
struct Pair
{
    std::unique_ptr<UaSecuredPolicy> client;
    std::unique_ptr<UaSecuredPolicy> server;
};

Pair& pair(quint8 selector)
{
    static const Credentials small[2] = {make(2048), make(2048)};
    static const Credentials large[2] = {make(4096), make(4096)};
    static std::array<Pair, 24> pairs;
    const int policy = selector % 3;
    const bool encrypt = (selector >> 2) & 1;
    const bool big = (selector >> 3) & 1;
    Pair& p = pairs[policy * 8 + (encrypt ? 4 : 0) + (big ? 2 : 0)];
    if (!p.client) {
        const Credentials* c = big ? large : small;
        const UaSecurityMode mode = encrypt ? UaSecurityMode::SignAndEncrypt : UaSecurityMode::Sign;
        QString error;
        p.client = UaSecuredPolicy::make(kPolicies[policy], mode, c[0].certificate, c[0].privateKey,
                                         c[1].certificate, &error);
        p.server = UaSecuredPolicy::make(kPolicies[policy], mode, c[1].certificate, c[1].privateKey,
                                         c[0].certificate, &error);
        if (!p.client || !p.server) std::abort();
        const QByteArray clientNonce = p.client->newLocalNonce();
        const QByteArray serverNonce = p.server->newLocalNonce();
        if (!p.client->newToken(1, serverNonce, &error) || !p.server->newToken(1, clientNonce, &error))
            std::abort();
    }
    return p;
}

// The headers of a chunk from the server up to where the sequence header starts.
QByteArray head(bool asymmetric, const UaSecurityPolicy& server)
{
    QByteArray chunk;
    UaChunkHeader{asymmetric ? UaMessageType::OpenChannel : UaMessageType::Message, 'F', 0}.write(&chunk);
    UaEncoder out(&chunk);
    out.writeUInt32(5);
    if (asymmetric) {
        out.writeString(server.uri());
        out.writeByteString(server.localCertificate());
        out.writeByteString(server.remoteCertificateThumbprint());
    } else {
        out.writeUInt32(1);
    }
    return chunk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const quint8 selector = data[0];
    const bool asymmetric = (selector >> 4) & 1;
    const bool roundTrip = (selector >> 5) & 1;
    Pair& p = pair(selector);
    const QByteArrayView rest(reinterpret_cast<const char*>(data) + 2, qsizetype(size) - 2);
    QByteArray chunk = head(asymmetric, *p.server);
    const qsizetype securedFrom = chunk.size();
    QString error;
    if (!roundTrip) {
        chunk.append(rest);
        p.client->openChunk(asymmetric, &chunk, securedFrom, &error);
        return 0;
    }
    // A sequence header, then the body, kept small enough for one chunk.
    chunk.append(QByteArray(8, '\1'));
    chunk.append(rest.first(std::min<qsizetype>(rest.size(), 4000)));
    const QByteArray plain = chunk;
    if (!p.server->secureChunk(asymmetric, &chunk, securedFrom, &error)) std::abort();
    QByteArray changed = chunk;
    const qsizetype at = qsizetype(data[1]) * 97 % changed.size();
    changed[at] = char(changed[at] ^ 0x5A);
    if (p.client->openChunk(asymmetric, &changed, securedFrom, &error)) std::abort();
    if (!p.client->openChunk(asymmetric, &chunk, securedFrom, &error)) std::abort();
    if (chunk.sliced(securedFrom) != plain.sliced(securedFrom)) std::abort();
    return 0;
}
