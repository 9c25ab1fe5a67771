// The user name token: the password encrypted with the server's certificate as each security policy
// asks, checked by decrypting it with the private key made here, and the cases that are refused.
#include "uausertoken.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QtTest>

#include <memory>

namespace {

// The policy URIs of the rows are this prefix plus a policy name, so the "unknown policy" row's
// expected error quotes the whole joined URI.
const QString kPolicyPrefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");
// The three algorithm URIs a token may report; decrypt() chooses its padding and digest from
// whichever of them it is given.
const QString kRsa15 = QStringLiteral("http://www.w3.org/2001/04/xmlenc#rsa-1_5");
const QString kOaep = QStringLiteral("http://www.w3.org/2001/04/xmlenc#rsa-oaep");
const QString kOaepSha256 = QStringLiteral("http://opcfoundation.org/UA/security/rsa-oaep-sha2-256");

// Deleter that lets Pkey release the key with EVP_PKEY_free when the owning ServerIdentity goes
// away.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key and a self-signed certificate over it, as a server would have.
struct ServerIdentity
{
    // Owns the private key, which decrypt() uses to undo what the token encrypted with the
    // certificate's public half.
    Pkey key;
    // Left empty when signing or encoding fails; encrypted() checks for that before using the
    // identity.
    QByteArray certificate; // DER
};

// Builds a certificate over the given key that is valid for one hour from now, has serial 1 and
// the same subject and issuer, and is signed with SHA-256. Any key type works, which is how the
// "EC key" refusal row gets a certificate with no RSA key.
ServerIdentity makeIdentity(Pkey key)
{
    ServerIdentity identity{std::move(key), {}};
    X509* x509 = X509_new();
    // X509 versions count from zero, so 2 makes a version 3 certificate.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, identity.key.get());
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
    // Using the subject name as the issuer makes the certificate self-signed.
    X509_set_issuer_name(x509, name);
    // On a signing or encoding failure the certificate stays empty instead of aborting the test.
    if (X509_sign(x509, identity.key.get(), EVP_sha256()) > 0) {
        unsigned char* der = nullptr;
        // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be
        // released with OPENSSL_free.
        const int size = i2d_X509(x509, &der);
        if (size > 0) identity.certificate = QByteArray(reinterpret_cast<const char*>(der), size);
        OPENSSL_free(der);
    }
    X509_free(x509);
    return identity;
}

// Keeps one identity per key size in a function-static map, so each size is generated once per
// run: all 2048-bit rows share one key and the 1024-bit rows another. References stay valid
// because std::map nodes do not move when later sizes are added.
const ServerIdentity& rsaIdentity(int bits)
{
    static std::map<int, ServerIdentity> identities;
    auto it = identities.find(bits);
    if (it == identities.end())
        it = identities.emplace(bits, makeIdentity(Pkey(EVP_RSA_gen(unsigned(bits))))).first;
    return it->second;
}

// Decrypts block by block with the private key, the way the server does.
QByteArray decrypt(EVP_PKEY* key, const QString& algorithm, const QByteArray& cipher)
{
    // For RSA this is the modulus length in bytes, for example 256 for 2048 bits and 128 for 1024
    // bits; every cipher block has exactly this length.
    const int keyBytes = EVP_PKEY_get_size(key);
    // Empty input, or a length that is not a whole number of blocks, yields an empty array, which
    // then fails the size comparison in encrypted().
    if (cipher.isEmpty() || cipher.size() % keyBytes != 0) return {};
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                   EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(context.get()) <= 0) return {};
    // Only the rsa-oaep-sha2-256 URI gets SHA-256 for both the OAEP digest and MGF1; every other
    // OAEP URI falls back to SHA-1.
    const char* digest = algorithm == kOaepSha256 ? "SHA256" : "SHA1";
    if (algorithm == kRsa15) {
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING);
    } else {
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), digest, nullptr);
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), digest, nullptr);
    }
    QByteArray plain;
    // Each block decrypts on its own and the plaintexts are joined. For example, three 128-byte
    // blocks under a 1024-bit key give back 4 + 120 + 32 = 156 bytes.
    for (qsizetype at = 0; at < cipher.size(); at += keyBytes) {
        QByteArray block(keyBytes, Qt::Uninitialized);
        // size is in-out: the block's capacity on entry, the real plaintext length on return,
        // which is why the block is trimmed with left(size).
        size_t size = size_t(keyBytes);
        if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &size,
                             reinterpret_cast<const unsigned char*>(cipher.constData() + at),
                             size_t(keyBytes)) <= 0)
            return {};
        plain += block.left(qsizetype(size));
    }
    return plain;
}

// A UserName token policy with the fixed id "username_basic", which encrypted() compares against,
// and the given security policy URI. Rows pass an empty URI to expect the endpoint's policy to be
// used instead.
UaUserTokenPolicy userNamePolicy(const QString& securityPolicy)
{
    return {QStringLiteral("username_basic"), UaUserTokenType::UserName, {}, {}, securityPolicy};
}

// Policy None gets mode None; every other URI, even an empty one, gets SignAndEncrypt.
UaEndpointDescription endpoint(const QString& securityPolicy, const QByteArray& certificate)
{
    UaEndpointDescription value;
    value.endpointUrl = QStringLiteral("opc.tcp://localhost:4840");
    value.securityPolicyUri = securityPolicy;
    value.securityMode =
        securityPolicy == kUaSecurityPolicyNone ? UaSecurityMode::None : UaSecurityMode::SignAndEncrypt;
    value.serverCertificate = certificate;
    return value;
}

} // namespace

// Each slot ending in _data fills rows that QtTest runs through the slot of the same name without
// the suffix.
class TestUaUserToken : public QObject
{
    Q_OBJECT
private slots:
    void encrypted_data();
    void encrypted();
    void clearOnlyOverAnEncryptedChannel();
    void refusals_data();
    void refusals();
};

void TestUaUserToken::encrypted_data()
{
    QTest::addColumn<QString>("tokenPolicy");
    QTest::addColumn<QString>("endpointPolicy");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("algorithm");
    // The expected number of RSA blocks; the encrypted password must be exactly blocks * bits / 8
    // bytes long.
    QTest::addColumn<int>("blocks");

    const QString none = kUaSecurityPolicyNone;
    const QString secret = QStringLiteral("opc-secret");
    QTest::newRow("Basic128Rsa15") << kPolicyPrefix + "Basic128Rsa15" << none << 2048 << secret << kRsa15
                                   << 1;
    QTest::newRow("Basic256") << kPolicyPrefix + "Basic256" << none << 2048 << secret << kOaep << 1;
    QTest::newRow("Basic256Sha256") << kPolicyPrefix + "Basic256Sha256" << none << 2048 << secret << kOaep
                                    << 1;
    QTest::newRow("Aes128_Sha256_RsaOaep")
        << kPolicyPrefix + "Aes128_Sha256_RsaOaep" << none << 2048 << secret << kOaep << 1;
    QTest::newRow("Aes256_Sha256_RsaPss")
        << kPolicyPrefix + "Aes256_Sha256_RsaPss" << none << 2048 << secret << kOaepSha256 << 1;
    // The token names no policy, so the endpoint's Basic256Sha256 must be used, and that gives
    // OAEP with SHA-1.
    QTest::newRow("the endpoint's policy when the token's is empty")
        << QString() << kPolicyPrefix + "Basic256Sha256" << 2048 << secret << kOaep << 1;
    // The six Cyrillic letters take 12 bytes in UTF-8, and the size checks count the encoded
    // bytes.
    QTest::newRow("Cyrillic password")
        << kPolicyPrefix + "Basic256Sha256" << none << 2048 << QStringLiteral("пароль") << kOaep << 1;
    // Even with no password the length prefix and the nonce are encrypted: 4 + 0 + 32 = 36 bytes,
    // one block.
    QTest::newRow("empty password") << kPolicyPrefix + "Basic256Sha256" << none << 2048 << QString() << kOaep
                                    << 1;
    // 2048-bit OAEP-SHA1 blocks take 214 bytes: 4 + 200 + 32 bytes need two.
    QTest::newRow("two OAEP blocks") << kPolicyPrefix + "Basic256Sha256" << none << 2048
                                     << QString(200, QLatin1Char('p')) << kOaep << 2;
    // 1024-bit blocks: 117 bytes with PKCS#1 v1.5, 62 with OAEP-SHA256.
    QTest::newRow("two PKCS#1 blocks")
        << kPolicyPrefix + "Basic128Rsa15" << none << 1024 << QString(90, QLatin1Char('p')) << kRsa15 << 2;
    // OAEP-SHA256 under a 1024-bit key holds 62 bytes per block; 4 + 120 + 32 = 156 bytes exceeds
    // 124, so three blocks are needed.
    QTest::newRow("three OAEP-SHA256 blocks") << kPolicyPrefix + "Aes256_Sha256_RsaPss" << none << 1024
                                              << QString(120, QLatin1Char('p')) << kOaepSha256 << 3;
}

void TestUaUserToken::encrypted()
{
    QFETCH(QString, tokenPolicy);
    QFETCH(QString, endpointPolicy);
    QFETCH(int, bits);
    QFETCH(QString, password);
    QFETCH(QString, algorithm);
    QFETCH(int, blocks);
    const ServerIdentity& server = rsaIdentity(bits);
    QVERIFY(!server.certificate.isEmpty());
    // A fixed nonce, so its exact bytes can be compared at the end of the decrypted plaintext.
    const QByteArray nonce = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"
                                                 "f0e1d2c3b4a5968778695a4b3c2d1e0f");

    // Starting with non-empty text lets the isEmpty check show that a success clears the error
    // rather than leaving it untouched.
    QString error = QStringLiteral("stale");
    const auto token =
        uaUserNameToken(userNamePolicy(tokenPolicy), endpoint(endpointPolicy, server.certificate), nonce,
                        QStringLiteral("operator"), password, &error);
    QVERIFY2(token, qPrintable(error));
    QVERIFY(error.isEmpty());
    QCOMPARE(token->policyId, QStringLiteral("username_basic"));
    QCOMPARE(token->userName, QStringLiteral("operator"));
    QCOMPARE(token->encryptionAlgorithm, algorithm);
    // The ciphertext is whole blocks of modulus size; for example, 3 * 1024 / 8 = 384 bytes.
    QCOMPARE(token->password.size(), blocks * bits / 8);

    const QByteArray secret = password.toUtf8();
    const QByteArray plain = decrypt(server.key.get(), algorithm, token->password);
    // Plaintext layout: a 4-byte length, the UTF-8 password, then the server nonce, with no
    // padding left over.
    QCOMPARE(plain.size(), 4 + secret.size() + nonce.size());
    // The length is little-endian and counts the password and nonce but not itself; an empty
    // password gives 32.
    const quint32 length = quint8(plain[0]) | quint32(quint8(plain[1])) << 8 |
                           quint32(quint8(plain[2])) << 16 | quint32(quint8(plain[3])) << 24;
    QCOMPARE(length, quint32(secret.size() + nonce.size()));
    QCOMPARE(plain.mid(4, secret.size()), secret);
    QCOMPARE(plain.right(nonce.size()), nonce);

    // Random padding: the same password never gives the same bytes twice.
    const auto again =
        uaUserNameToken(userNamePolicy(tokenPolicy), endpoint(endpointPolicy, server.certificate), nonce,
                        QStringLiteral("operator"), password, &error);
    QVERIFY(again);
    // Both calls get identical inputs, so any difference can only come from the padding.
    QVERIFY(again->password != token->password);
}

// With policy None on both sides and the trailing true, the token carries the UTF-8 password
// unencrypted and no algorithm, and needs neither a certificate nor a nonce. The refusal rows make
// the same call without that flag and fail.
void TestUaUserToken::clearOnlyOverAnEncryptedChannel()
{
    QString error;
    const auto token =
        uaUserNameToken(userNamePolicy(kUaSecurityPolicyNone), endpoint(kUaSecurityPolicyNone, {}), {},
                        QStringLiteral("operator"), QStringLiteral("пароль"), &error, true);
    QVERIFY2(token, qPrintable(error));
    QCOMPARE(token->password, QStringLiteral("пароль").toUtf8());
    // isNull, not just isEmpty: no algorithm may be set at all.
    QVERIFY(token->encryptionAlgorithm.isNull());
}

void TestUaUserToken::refusals_data()
{
    // A whole UaUserTokenPolicy per row, so a row can change the token type and not only the
    // security policy.
    QTest::addColumn<UaUserTokenPolicy>("policy");
    QTest::addColumn<QString>("endpointPolicy");
    QTest::addColumn<QByteArray>("certificate");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QString>("error");

    // The one valid certificate; the broken-certificate row is cut from it.
    const QByteArray good = rsaIdentity(2048).certificate;
    const QByteArray nonce(32, 'n');
    const QString none = kUaSecurityPolicyNone;
    const QString basic256Sha256 = kPolicyPrefix + "Basic256Sha256";
    QTest::newRow("None on an unencrypted channel")
        << userNamePolicy(none) << none << good << nonce
        << QStringLiteral("the server asks for the password in clear over an unencrypted channel");
    // An empty token policy falls back on the endpoint's None, which is then refused the same way.
    QTest::newRow("None from the endpoint")
        << userNamePolicy({}) << none << good << nonce
        << QStringLiteral("the server asks for the password in clear over an unencrypted channel");
    QTest::newRow("unknown policy") << userNamePolicy(kPolicyPrefix + "Basic192") << none << good << nonce
                                    << QStringLiteral(
                                           "the password cannot be encrypted: unknown security policy "
                                           "\"http://opcfoundation.org/UA/SecurityPolicy#Basic192\"");
    // Both policies are empty; endpoint() still picks SignAndEncrypt, but no policy can be
    // resolved, so the error quotes an empty URI.
    QTest::newRow("no policy at all")
        << userNamePolicy({}) << QString() << good << nonce
        << QStringLiteral("the password cannot be encrypted: unknown security policy \"\"");
    QTest::newRow("not a user name policy")
        << UaUserTokenPolicy{QStringLiteral("anonymous"), UaUserTokenType::Anonymous, {}, {}, basic256Sha256}
        << none << good << nonce
        << QStringLiteral("the token policy \"anonymous\" is not for a user name and password");
    QTest::newRow("no certificate") << userNamePolicy(basic256Sha256) << none << QByteArray() << nonce
                                    << QStringLiteral(
                                           "the server sent no certificate to encrypt the password with");
    // Half of a valid DER encoding, so parsing fails partway through.
    QTest::newRow("broken certificate")
        << userNamePolicy(basic256Sha256) << none << good.left(good.size() / 2) << nonce
        << QStringLiteral("the server's certificate cannot be read");
    QTest::newRow("not DER") << userNamePolicy(basic256Sha256) << none
                             << QByteArray("-----BEGIN CERTIFICATE-----") << nonce
                             << QStringLiteral("the server's certificate cannot be read");
    // This certificate parses but carries a P-256 key; it is built fresh each time the rows are
    // built, not cached.
    QTest::newRow("EC key") << userNamePolicy(basic256Sha256) << none
                            << makeIdentity(Pkey(EVP_EC_gen("P-256"))).certificate << nonce
                            << QStringLiteral("the server's certificate holds no RSA key");
    QTest::newRow("no nonce") << userNamePolicy(basic256Sha256) << none << good << QByteArray()
                              << QStringLiteral("the server sent no nonce to encrypt the password with");
}

void TestUaUserToken::refusals()
{
    QFETCH(UaUserTokenPolicy, policy);
    QFETCH(QString, endpointPolicy);
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, nonce);
    QFETCH(QString, error);
    // The refusal text is compared in full against the row's expected error.
    QString reason;
    const auto token = uaUserNameToken(policy, endpoint(endpointPolicy, certificate), nonce,
                                       QStringLiteral("operator"), QStringLiteral("opc-secret"), &reason);
    QVERIFY(!token);
    QCOMPARE(reason, error);
    // Whatever the reason for refusing, the error text must never echo the password.
    QVERIFY(!reason.contains(QStringLiteral("opc-secret")));
}

QTEST_GUILESS_MAIN(TestUaUserToken)
#include "tst_uausertoken.moc"
