/*
 * Signs and encrypts secure-channel chunks for the three RSA/AES policies in the table. make()
 * checks the policy, mode, certificates and key sizes. newLocalNonce() at OPN time, then
 * newToken() with the server's nonce, derive key sets per token, kept as current and previous.
 * secureChunk() and openChunk() rewrite chunks in place from securedFrom on, shaped by
 * sendLayout() and receiveLayout(). They use RSA for OPN, and HMAC-SHA256 with AES-CBC for MSG and
 * CLO.
 */
#include "uasecuritypolicies.h"

#include <array>

namespace {

const QString kPrefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");
const QString kRsaSha256 = QStringLiteral("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
const QString kRsaPssSha256 = QStringLiteral("http://opcfoundation.org/UA/security/rsa-pss-sha2-256");

constexpr qsizetype kSequenceHeaderSize = 8;
constexpr qsizetype kAesBlock = 16;
constexpr qsizetype kHmacSize = 32;

// The table is built once, on first call. Basic256Sha256 and Aes128_Sha256_RsaOaep differ only in
// their first length; Aes256_Sha256_RsaPss switches to OAEP with SHA-256 and to PSS signatures.
const std::array<UaPolicyAlgorithms, 3>& policies()
{
    static const std::array<UaPolicyAlgorithms, 3> all{{
        {kPrefix + QStringLiteral("Basic256Sha256"), UaRsaPadding::OaepSha1, UaRsaSignature::Pkcs1Sha256,
         kRsaSha256, 32, 32, 32, 2048, 4096},
        {kPrefix + QStringLiteral("Aes128_Sha256_RsaOaep"), UaRsaPadding::OaepSha1,
         UaRsaSignature::Pkcs1Sha256, kRsaSha256, 16, 32, 32, 2048, 4096},
        {kPrefix + QStringLiteral("Aes256_Sha256_RsaPss"), UaRsaPadding::OaepSha256,
         UaRsaSignature::PssSha256, kRsaPssSha256, 32, 32, 32, 2048, 4096},
    }};
    return all;
}

bool failWith(QString* error, const QString& text)
{
    *error = text;
    return false;
}

quint32 readUInt32(const QByteArray& bytes, qsizetype at)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + at;
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

void writeUInt32(QByteArray* bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = char((value >> (8 * i)) & 0xFF);
}

} // namespace

const UaPolicyAlgorithms* uaPolicyAlgorithms(const QString& uri)
{
    for (const UaPolicyAlgorithms& policy : policies())
        if (policy.uri == uri) return &policy;
    return nullptr;
}

// Steps fail in order, each returning nullptr with error set: an unknown policy, a mode other than
// Sign or SignAndEncrypt, an unusable own certificate or key, an unusable server certificate, then
// a key size outside the policy's range.
std::unique_ptr<UaSecuredPolicy> UaSecuredPolicy::make(const QString& uri, UaSecurityMode mode,
                                                       const QByteArray& ownCertificate,
                                                       const QByteArray& ownPrivateKey,
                                                       const QByteArray& serverCertificate, QString* error)
{
    const UaPolicyAlgorithms* algorithms = uaPolicyAlgorithms(uri);
    if (!algorithms) {
        *error = QStringLiteral("the security policy \"%1\" is not supported").arg(uri);
        return nullptr;
    }
    if (mode != UaSecurityMode::Sign && mode != UaSecurityMode::SignAndEncrypt) {
        *error = QStringLiteral("a secured channel needs the mode Sign or SignAndEncrypt");
        return nullptr;
    }
    std::unique_ptr<UaSecuredPolicy> policy(new UaSecuredPolicy(*algorithms, mode));
    QString why;
    // Both certificates go through uaLeafCertificate, and checkSender later compares the server's
    // sender certificate against this result.
    policy->m_ownCertificate = uaLeafCertificate(ownCertificate);
    policy->m_ownKey = UaRsaKey::fromPrivateKey(ownPrivateKey, &why);
    if (policy->m_ownCertificate.isEmpty() || policy->m_ownKey.isNull()) {
        *error = QStringLiteral("the gateway's own certificate or private key is unusable%1")
                     .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        return nullptr;
    }
    policy->m_serverCertificate = uaLeafCertificate(serverCertificate);
    policy->m_serverKey = UaRsaKey::fromCertificate(policy->m_serverCertificate, &why);
    if (policy->m_serverKey.isNull()) {
        *error = QStringLiteral("the server's certificate is unusable: %1")
                     .arg(why.isEmpty() ? QStringLiteral("it cannot be read") : why);
        return nullptr;
    }
    for (const auto& [key, whose] : {std::pair{&policy->m_ownKey, QStringLiteral("the gateway's")},
                                     std::pair{&policy->m_serverKey, QStringLiteral("the server's")}}) {
        if (key->bits() < algorithms->minKeyBits || key->bits() > algorithms->maxKeyBits) {
            *error = QStringLiteral("%1 key of %2 bits is outside the %3 to %4 bits the policy allows")
                         .arg(whose)
                         .arg(key->bits())
                         .arg(algorithms->minKeyBits)
                         .arg(algorithms->maxKeyBits);
            return nullptr;
        }
    }
    policy->m_ownThumbprint = uaSha1(policy->m_ownCertificate);
    policy->m_serverThumbprint = uaSha1(policy->m_serverCertificate);
    return policy;
}

// OPN chunks are always encrypted here, whatever the mode. The plain and cipher blocks come from
// the server's RSA key, the signature is as long as our key, and keys over 256 bytes need a second
// padding-size byte. MSG and CLO use 16-byte AES blocks and a 32-byte HMAC, and are encrypted only
// under SignAndEncrypt.
UaSecuredPolicy::Layout UaSecuredPolicy::sendLayout(bool asymmetric) const
{
    if (asymmetric)
        return {true, uaRsaPlainBlockSize(m_serverKey, m_algorithms.asymmetricEncryption),
                m_serverKey.bytes(), m_ownKey.bytes(), m_serverKey.bytes() > 256};
    return {m_mode == UaSecurityMode::SignAndEncrypt, kAesBlock, kAesBlock, kHmacSize, false};
}

// This mirrors sendLayout for OPN: the server encrypts to our key and signs with its own.
// Symmetric chunks look the same in both directions.
UaSecuredPolicy::Layout UaSecuredPolicy::receiveLayout(bool asymmetric) const
{
    if (asymmetric)
        return {true, uaRsaPlainBlockSize(m_ownKey, m_algorithms.asymmetricEncryption), m_ownKey.bytes(),
                m_serverKey.bytes(), m_ownKey.bytes() > 256};
    return sendLayout(false);
}

// room leaves out the sequence header, but that header is encrypted too, so it is added back
// before counting cipher blocks. Then one padding-size byte (two for big keys) and the signature
// come off. Symmetric SignAndEncrypt with room 8000: (8000+8)/16 = 500 blocks, and 500*16-8-32-1 =
// 7959 bytes; Sign only gives 8000-32 = 7968.
qsizetype UaSecuredPolicy::maxBodySize(bool asymmetric, qsizetype room) const
{
    const Layout layout = sendLayout(asymmetric);
    if (!layout.encrypted) return room - layout.signature;
    const qsizetype blocks = (room + kSequenceHeaderSize) / layout.cipherBlock;
    return blocks * layout.plainBlock - kSequenceHeaderSize - layout.signature - 1 -
           (layout.extraPadding ? 1 : 0);
}

bool UaSecuredPolicy::secureChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error)
{
    const Layout layout = sendLayout(asymmetric);
    if (!asymmetric && !m_current) return failWith(error, QStringLiteral("no keys for the channel yet"));
    if (layout.encrypted) {
        const qsizetype extra = layout.extraPadding ? 1 : 0;
        // The count runs from the sequence header on, plus the padding-size byte(s) and the
        // signature still to come. Padding fills this up to a whole plain block. For 108 bytes
        // from securedFrom: 108+1+32 = 141, 141 % 16 = 13, padding 3, so four bytes of value 3 are
        // appended, and 108+4+32 = 144 makes 9 blocks.
        const qsizetype used = chunk->size() - securedFrom + 1 + extra + layout.signature;
        const qsizetype padding = (layout.plainBlock - used % layout.plainBlock) % layout.plainBlock;
        const char low = char(padding & 0xFF);
        chunk->append(low);
        chunk->append(padding, low);
        if (extra) chunk->append(char(padding >> 8));
    }
    const qsizetype plainSize = chunk->size() - securedFrom + layout.signature;
    // This is the size after encryption. It is written into the header at offset 4 before signing,
    // because the signature covers the header. Symmetric blocks keep their size, while RSA blocks
    // grow from plainBlock to cipherBlock bytes.
    const qsizetype securedSize =
        layout.encrypted ? plainSize / layout.plainBlock * layout.cipherBlock : plainSize;
    writeUInt32(chunk, 4, quint32(securedFrom + securedSize));
    // The signature covers the whole chunk from its first byte, padding included, and is appended
    // before encryption.
    const QByteArray signature = asymmetric ? uaRsaSign(m_ownKey, m_algorithms.asymmetricSignature, *chunk)
                                            : uaHmacSha256(m_current->sending.signing, *chunk);
    if (signature.size() != layout.signature)
        return failWith(error, QStringLiteral("a chunk could not be signed with %1").arg(uri()));
    chunk->append(signature);
    if (!layout.encrypted) return true;
    if (asymmetric) {
        const QByteArray cipher = uaRsaEncrypt(m_serverKey, m_algorithms.asymmetricEncryption,
                                               QByteArrayView(*chunk).sliced(securedFrom));
        // The RSA output must match the size already written into the header.
        if (cipher.size() != securedSize)
            return failWith(error, QStringLiteral("a chunk could not be encrypted with the server's key"));
        chunk->truncate(securedFrom);
        chunk->append(cipher);
        return true;
    }
    // AES-CBC runs in place with the token's sending key and IV; the padding made the length a
    // multiple of 16.
    if (!uaAesCbc(true, m_current->sending.encrypting, m_current->sending.iv, chunk->data() + securedFrom,
                  chunk->size() - securedFrom))
        return failWith(error, QStringLiteral("a chunk could not be encrypted"));
    return true;
}

bool UaSecuredPolicy::openChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error)
{
    const Layout layout = receiveLayout(asymmetric);
    const qsizetype securedSize = chunk->size() - securedFrom;
    const Keys* keys = nullptr;
    bool underPrevious = false;
    if (!asymmetric) {
        // The symmetric security header is just the token id, the four bytes before the sequence
        // header, and it selects the current or the previous key set.
        const quint32 tokenId = securedFrom >= 4 ? readUInt32(*chunk, securedFrom - 4) : 0;
        if (m_current && m_current->tokenId == tokenId) {
            keys = &m_current->receiving;
        } else if (m_previous && m_previous->tokenId == tokenId) {
            keys = &m_previous->receiving;
            underPrevious = true;
        } else {
            return failWith(
                error, QStringLiteral("a chunk under token %1, for which there are no keys").arg(tokenId));
        }
    }
    if (layout.encrypted) {
        if (securedSize <= 0 || securedSize % layout.cipherBlock != 0)
            return failWith(
                error, QStringLiteral("a secured chunk of %1 bytes is not a whole number of %2-byte blocks")
                           .arg(securedSize)
                           .arg(layout.cipherBlock));
        if (asymmetric) {
            QByteArray plain;
            if (!uaRsaDecrypt(m_ownKey, m_algorithms.asymmetricEncryption,
                              QByteArrayView(*chunk).sliced(securedFrom), &plain))
                return failWith(error,
                                QStringLiteral("the server's OpenSecureChannel answer cannot be decrypted "
                                               "with the gateway's key"));
            chunk->truncate(securedFrom);
            chunk->append(plain);
        } else if (!uaAesCbc(false, keys->encrypting, keys->iv, chunk->data() + securedFrom, securedSize)) {
            return failWith(error, QStringLiteral("a chunk cannot be decrypted"));
        }
    }
    // The opened chunk must still hold the sequence header, the padding-size byte(s) and the
    // signature before anything is sliced.
    const qsizetype paddingBytes = layout.encrypted ? 1 + (layout.extraPadding ? 1 : 0) : 0;
    if (chunk->size() - securedFrom < kSequenceHeaderSize + paddingBytes + layout.signature)
        return failWith(error, QStringLiteral("a secured chunk too short for its signature"));
    // The signature is the trailing bytes. Everything before it, clear headers included, is what
    // secureChunk signed.
    const qsizetype signedSize = chunk->size() - layout.signature;
    const QByteArrayView signedPart = QByteArrayView(*chunk).first(signedSize);
    const QByteArrayView signature = QByteArrayView(*chunk).sliced(signedSize);
    const bool verified =
        asymmetric ? uaRsaVerify(m_serverKey, m_algorithms.asymmetricSignature, signedPart, signature)
                   : uaSameBytes(uaHmacSha256(keys->signing, signedPart), signature);
    if (!verified)
        return failWith(error,
                        QStringLiteral("the signature of a chunk from the server does not verify: it was "
                                       "changed on the way or not made with the agreed keys"));
    chunk->truncate(signedSize);
    if (layout.encrypted) {
        qsizetype end = chunk->size();
        qsizetype padding = 0;
        // With big keys, the high byte of the padding size comes last and the low byte before it;
        // otherwise only the low byte is read.
        if (layout.extraPadding) padding = qsizetype(uchar(chunk->at(--end))) << 8;
        const uchar low = uchar(chunk->at(end - 1));
        padding |= low;
        // The padding and its size byte must fit after the sequence header: with 112 bytes from
        // securedFrom and padding 3, 112-8 = 104 is enough for 4.
        if (end - securedFrom - kSequenceHeaderSize < padding + 1)
            return failWith(
                error, QStringLiteral("a chunk with %1 bytes of padding, more than it holds").arg(padding));
        // The size byte and every padding byte must equal the low byte, as secureChunk wrote them.
        for (qsizetype i = end - padding - 1; i < end; ++i)
            if (uchar(chunk->at(i)) != low)
                return failWith(error, QStringLiteral("a chunk with broken padding"));
        chunk->truncate(end - padding - 1);
    }
    // A chunk verified under the current token drops the previous keys, so later chunks under the
    // old token fail with no keys.
    if (!asymmetric && !underPrevious) m_previous.reset();
    return true;
}

QByteArray UaSecuredPolicy::newLocalNonce()
{
    // These are fresh random bytes for each OPN, kept because newToken derives the keys from both
    // nonces.
    m_localNonce = uaRandomBytes(m_algorithms.nonceLength);
    return m_localNonce;
}

UaSecuredPolicy::Keys UaSecuredPolicy::derive(QByteArrayView secret, QByteArrayView seed) const
{
    const qsizetype s = m_algorithms.signingKeyLength;
    const qsizetype e = m_algorithms.encryptionKeyLength;
    // The P_SHA256 output is split into signing key, encryption key and IV, in that order.
    // Basic256Sha256, whose lengths are all 32, draws 80 bytes: bytes 0-31, 32-63 and 64-79.
    const QByteArray bytes = uaPSha256(secret, seed, s + e + kAesBlock);
    return {bytes.first(s), bytes.sliced(s, e), bytes.sliced(s + e, kAesBlock)};
}

bool UaSecuredPolicy::newToken(quint32 tokenId, const QByteArray& remoteNonce, QString* error)
{
    // Both nonces must have the policy's length, so newToken fails if no newLocalNonce came first.
    if (remoteNonce.size() != m_algorithms.nonceLength)
        return failWith(error, QStringLiteral("the server's nonce has %1 bytes instead of %2")
                                   .arg(remoteNonce.size())
                                   .arg(m_algorithms.nonceLength));
    if (m_localNonce.size() != m_algorithms.nonceLength)
        return failWith(error, QStringLiteral("a channel token without a nonce of ours"));
    // There are two key sets, one from each order of the nonces as secret and seed. A new token id
    // moves the current set to previous; the same id replaces the current set and leaves previous
    // alone.
    TokenKeys keys{tokenId, derive(remoteNonce, m_localNonce), derive(m_localNonce, remoteNonce)};
    if (m_current && m_current->tokenId != tokenId) m_previous = std::move(m_current);
    m_current = std::move(keys);
    return true;
}

bool UaSecuredPolicy::checkSender(QByteArrayView senderCertificate, QByteArrayView receiverThumbprint,
                                  QString* error)
{
    // The sender certificate must be, after uaLeafCertificate, the one given to make. The receiver
    // thumbprint must be the SHA-1 of our own certificate.
    if (!uaSameBytes(uaLeafCertificate(senderCertificate), m_serverCertificate))
        return failWith(error,
                        QStringLiteral("the server answered with another certificate than it offered"));
    if (!uaSameBytes(receiverThumbprint, m_ownThumbprint))
        return failWith(error, QStringLiteral("the server's answer is for another client certificate"));
    return true;
}
