/*
 * Tests choosing a security setting and an endpoint, comparing endpoint lists, and describing Bad
 * statuses. Each endpoint is built by endpoint() from a short text. That text is also stored as
 * the endpoint URL, so the choose and sameEndpoints rows name the expected endpoint by its own
 * text. Then uaChooseEndpoint and uaSameEndpoints run on these lists, together with the
 * UaSecurityChoice parsed from the row's setting. Refusals are checked by a substring of the
 * reason text. uaDiagnosis is checked for the status name and a key phrase.
 */
#include "uadiagnosis.h"
#include "uaendpointchoice.h"
#include "uasecurity.h"

#include <QTest>

namespace {

// A policy name from the endpoint text is appended to this prefix to make its URI; "None" maps to
// kUaSecurityPolicyNone instead.
const QString kPrefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");

// "Basic256Sha256/SignAndEncrypt:anon,user,user@None" → an endpoint with those token policies
// (user@P: a user-name token whose own policy is P); a trailing "#n" sets the security level.
UaEndpointDescription endpoint(const QString& text)
{
    UaEndpointDescription e;
    QString offer = text;
    // The '#n' suffix is split off first so the level is not parsed as a token: "…:anon#9" gives
    // securityLevel 9.
    if (offer.contains(QLatin1Char('#'))) {
        e.securityLevel = quint8(offer.section(QLatin1Char('#'), 1).toInt());
        offer = offer.section(QLatin1Char('#'), 0, 0);
    }
    const QString security = offer.section(QLatin1Char(':'), 0, 0);
    if (security == QLatin1String("None")) {
        e.securityPolicyUri = kUaSecurityPolicyNone;
        e.securityMode = UaSecurityMode::None;
    } else {
        // "Basic256Sha256/Sign" gives the prefixed URI and mode Sign. Any other mode text,
        // including none at all, becomes SignAndEncrypt.
        e.securityPolicyUri = kPrefix + security.section(QLatin1Char('/'), 0, 0);
        e.securityMode = security.section(QLatin1Char('/'), 1) == QLatin1String("Sign")
                             ? UaSecurityMode::Sign
                             : UaSecurityMode::SignAndEncrypt;
    }
    // The full text, '#n' included, becomes the URL. Endpoints that differ only in level therefore
    // still differ by URL.
    e.endpointUrl = text;
    for (const QString& token :
         offer.section(QLatin1Char(':'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        UaUserTokenPolicy policy;
        // Tokens beginning with "user" are UserName tokens; every other token, such as "anon", is
        // Anonymous.
        policy.tokenType =
            token.startsWith(QLatin1String("user")) ? UaUserTokenType::UserName : UaUserTokenType::Anonymous;
        // Without '@', the token's securityPolicyUri keeps its default value; the "policy
        // encrypts" rows depend on this case.
        if (token.contains(QLatin1Char('@'))) {
            const QString p = token.section(QLatin1Char('@'), 1);
            policy.securityPolicyUri = p == QLatin1String("None") ? kUaSecurityPolicyNone : kPrefix + p;
        }
        e.userIdentityTokens << policy;
    }
    return e;
}

} // namespace

// The security setting, the endpoint a connect takes, the check of CreateSession's endpoints against
// those of GetEndpoints, and the sentence for each Bad status.
class TestUaEndpointChoice : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void choose_data();
    void choose();
    void sameEndpoints_data();
    void sameEndpoints();
    void diagnosis_data();
    void diagnosis();
};

// The parsed column holds text() of the result, or empty when refused. Case and surrounding spaces
// are ignored, and text() gives the canonical spelling.
void TestUaEndpointChoice::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // text() of the choice, empty when refused

    QTest::newRow("empty") << ""
                           << "auto";
    QTest::newRow("auto") << "Auto"
                          << "auto";
    QTest::newRow("none") << " none "
                          << "none";
    QTest::newRow("Basic256Sha256 encrypted") << "Basic256Sha256/SignAndEncrypt"
                                              << "Basic256Sha256/SignAndEncrypt";
    QTest::newRow("Aes128 signed") << "aes128_sha256_rsaoaep/sign"
                                   << "Aes128_Sha256_RsaOaep/Sign";
    QTest::newRow("Aes256 encrypted") << "Aes256_Sha256_RsaPss/SignAndEncrypt"
                                      << "Aes256_Sha256_RsaPss/SignAndEncrypt";
    QTest::newRow("policy without mode") << "Basic256Sha256"
                                         << "";
    QTest::newRow("mode None") << "Basic256Sha256/None"
                               << "";
    QTest::newRow("unsupported policy") << "Basic128Rsa15/Sign"
                                        << "";
    QTest::newRow("extra part") << "Basic256Sha256/Sign/x"
                                << "";
}

void TestUaEndpointChoice::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QString error;
    const auto choice = UaSecurityChoice::parse(text, &error);
    QCOMPARE(choice ? choice->text() : QString(), parsed);
    // Every refusal message must include "Basic256Sha256/SignAndEncrypt", checked as a substring.
    if (!choice) QVERIFY2(error.contains(QStringLiteral("Basic256Sha256/SignAndEncrypt")), qPrintable(error));
}

// The why column is a substring of the reason, checked only when no endpoint is chosen.
void TestUaEndpointChoice::choose_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QString>("security");
    QTest::addColumn<bool>("userName");
    QTest::addColumn<QString>("chosen"); // the chosen endpoint's text, empty when none
    QTest::addColumn<QString>("why");

    const QStringList all{"None:anon,user",
                          "Basic256Sha256/Sign:anon,user",
                          "Basic256Sha256/SignAndEncrypt:anon,user",
                          "Aes128_Sha256_RsaOaep/SignAndEncrypt:anon,user",
                          "Aes256_Sha256_RsaPss/Sign:anon,user",
                          "Aes256_Sha256_RsaPss/SignAndEncrypt:anon,user"};
    QTest::newRow("auto: strongest") << all << "auto" << false
                                     << "Aes256_Sha256_RsaPss/SignAndEncrypt:anon,user"
                                     << "";
    // SignAndEncrypt outranks Sign even when the Sign endpoint has the stronger policy.
    QTest::newRow("auto: encryption before policy")
        << QStringList{"Aes256_Sha256_RsaPss/Sign:anon", "Aes128_Sha256_RsaOaep/SignAndEncrypt:anon"}
        << "auto" << false << "Aes128_Sha256_RsaOaep/SignAndEncrypt:anon"
        << "";
    // The security level only decides between endpoints with the same policy and mode; here #9
    // wins over #3.
    QTest::newRow("auto: level breaks ties")
        << QStringList{"Basic256Sha256/SignAndEncrypt:anon#3", "Basic256Sha256/SignAndEncrypt:anon#9"}
        << "auto" << false << "Basic256Sha256/SignAndEncrypt:anon#9"
        << "";
    QTest::newRow("auto: None alone") << QStringList{"None:anon"} << "auto" << false << "None:anon"
                                      << "";
    // Auto does not fall back to None while a secured endpoint exists. That endpoint lacks an
    // anonymous token, so nothing is chosen.
    QTest::newRow("auto: never None beside secured")
        << QStringList{"None:anon", "Basic256Sha256/Sign:user"} << "auto" << false << ""
        << "does not accept anonymous users on its secured endpoints";
    // Basic128Rsa15 is skipped, and the weaker supported Basic256Sha256/Sign is taken.
    QTest::newRow("auto: unsupported policies skipped")
        << QStringList{"Basic128Rsa15/SignAndEncrypt:anon", "Basic256Sha256/Sign:anon"} << "auto" << false
        << "Basic256Sha256/Sign:anon"
        << "";
    QTest::newRow("auto: nothing supported")
        << QStringList{"Basic128Rsa15/SignAndEncrypt:anon"} << "auto" << false << ""
        << "no endpoint the gateway supports (it offers Basic128Rsa15/SignAndEncrypt)";
    QTest::newRow("given policy and mode")
        << all << "Basic256Sha256/Sign" << false << "Basic256Sha256/Sign:anon,user"
        << "";
    QTest::newRow("given none") << all << "none" << false << "None:anon,user"
                                << "";
    // The reason lists the security of each offered endpoint, in the offered order.
    QTest::newRow("given, not offered") << QStringList{"None:anon", "Basic256Sha256/Sign:anon"}
                                        << "Aes256_Sha256_RsaPss/SignAndEncrypt" << false << ""
                                        << "no endpoint with security Aes256_Sha256_RsaPss/SignAndEncrypt "
                                           "(it offers None, Basic256Sha256/Sign)";
    // An encrypted channel protects the password even when the token's own policy is None.
    QTest::newRow("password: encrypted channel")
        << QStringList{"Basic256Sha256/SignAndEncrypt:user@None"} << "auto" << true
        << "Basic256Sha256/SignAndEncrypt:user@None"
        << "";
    // A user token without its own policy on a signed channel is accepted, as the row name says
    // its policy encrypts.
    QTest::newRow("password: signed channel, policy encrypts")
        << QStringList{"Basic256Sha256/Sign:user"} << "auto" << true << "Basic256Sha256/Sign:user"
        << "";
    QTest::newRow("password: None channel, token encrypts")
        << QStringList{"None:user@Basic256Sha256"} << "none" << true << "None:user@Basic256Sha256"
        << "";
    QTest::newRow("password: in clear refused") << QStringList{"None:anon,user"} << "none" << true << ""
                                                << "the password would go unencrypted to the server on None";
    // On a Sign channel, a token policy of None would send the password in clear, so it is
    // refused.
    QTest::newRow("password: signed, token in clear refused")
        << QStringList{"Basic256Sha256/Sign:user@None"} << "auto" << true << ""
        << "the password would go unencrypted to the server on Basic256Sha256/Sign";
    // Aes256/Sign ranks higher but would expose the password, so the weaker Basic256Sha256/Sign
    // endpoint is chosen.
    QTest::newRow("password: the one that encrypts")
        << QStringList{"Aes256_Sha256_RsaPss/Sign:user@None", "Basic256Sha256/Sign:user"} << "auto" << true
        << "Basic256Sha256/Sign:user"
        << "";
    QTest::newRow("user name not taken")
        << QStringList{"Basic256Sha256/SignAndEncrypt:anon"} << "auto" << true << ""
        << "does not accept a user name";
}

// Every security text here must parse, so parse gets nullptr for the error. The chosen endpoint is
// matched by its URL, which is its text.
void TestUaEndpointChoice::choose()
{
    QFETCH(QStringList, offered);
    QFETCH(QString, security);
    QFETCH(bool, userName);
    QFETCH(QString, chosen);
    QFETCH(QString, why);

    QList<UaEndpointDescription> endpoints;
    for (const QString& text : offered)
        endpoints << endpoint(text);
    const auto choice = UaSecurityChoice::parse(security, nullptr);
    QVERIFY(choice);
    QString reason;
    const auto taken = uaChooseEndpoint(endpoints, *choice, userName, &reason);
    QCOMPARE(taken ? taken->endpointUrl : QString(), chosen);
    if (!taken) QVERIFY2(reason.contains(why), qPrintable(reason));
}

// The why column is a prefix the reason must start with; it is empty when the two lists count as
// the same.
void TestUaEndpointChoice::sameEndpoints_data()
{
    QTest::addColumn<QStringList>("got");     // from GetEndpoints
    QTest::addColumn<QStringList>("created"); // from CreateSession
    QTest::addColumn<QString>("why");         // empty: the same

    const QStringList offered{"None:anon,user@Basic256Sha256", "Basic256Sha256/Sign:anon,user",
                              "Basic256Sha256/SignAndEncrypt:anon,user"};
    QTest::newRow("the same") << offered << offered << "";
    // Order does not matter: the same endpoints listed in another order still match.
    QTest::newRow("in another order")
        << offered << QStringList{offered[2], offered[0], offered[1]} << "";
    // An endpoint that only CreateSession lists is reported with its security and its URL.
    QTest::newRow("secured endpoints cut from GetEndpoints")
        << QStringList{offered[0]} << offered
        << "CreateSession lists Basic256Sha256/Sign at Basic256Sha256/Sign:anon,user, which GetEndpoints did "
           "not give";
    QTest::newRow("an endpoint missing in CreateSession")
        << offered << QStringList{offered[0], offered[1]}
        << "GetEndpoints gave Basic256Sha256/SignAndEncrypt";
    QTest::newRow("a mode changed") << QStringList{"Basic256Sha256/Sign:anon"}
                                    << QStringList{"Basic256Sha256/SignAndEncrypt:anon"}
                                    << "GetEndpoints gave Basic256Sha256/Sign";
    QTest::newRow("a token policy changed")
        << QStringList{"None:user@None"} << QStringList{"None:user@Basic256Sha256"} << "GetEndpoints gave None";
    // The security level is compared too, so #1 against #9 is a mismatch.
    QTest::newRow("a security level changed") << QStringList{"Basic256Sha256/Sign:anon#1"}
                                              << QStringList{"Basic256Sha256/Sign:anon#9"} << "GetEndpoints gave";
    // Duplicates count: two copies of one endpoint do not match a single copy.
    QTest::newRow("one given twice") << QStringList{offered[0], offered[0]} << QStringList{offered[0]}
                                     << "GetEndpoints gave None";
    QTest::newRow("none in CreateSession") << offered << QStringList{}
                                           << "CreateSession lists no endpoints";
}

void TestUaEndpointChoice::sameEndpoints()
{
    QFETCH(QStringList, got);
    QFETCH(QStringList, created);
    QFETCH(QString, why);
    QList<UaEndpointDescription> fromGet;
    QList<UaEndpointDescription> fromCreate;
    for (const QString& text : got)
        fromGet << endpoint(text);
    for (const QString& text : created) {
        // What a server may leave null in CreateSession does not count.
        UaEndpointDescription e = endpoint(text);
        e.serverCertificate = QByteArray("certificate");
        e.server.applicationName = {QString(), QStringLiteral("another name")};
        e.server.discoveryUrls = {QStringLiteral("opc.tcp://elsewhere:4840")};
        fromCreate << e;
    }
    QString reason;
    // The fields set above differ from the GetEndpoints copies, so a match here shows they are
    // left out of the comparison.
    const bool same = uaSameEndpoints(fromGet, fromCreate, &reason);
    QCOMPARE(same, why.isEmpty());
    if (!same) QVERIFY2(reason.startsWith(why), qPrintable(reason));
}

// The says column is a phrase the sentence must contain; an empty phrase is always contained.
void TestUaEndpointChoice::diagnosis_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says");

    QTest::newRow("untrusted") << kUaBadCertificateUntrusted << "BadCertificateUntrusted"
                               << "not trusted";
    QTest::newRow("URI") << kUaBadCertificateUriInvalid << "BadCertificateUriInvalid"
                         << "URI";
    QTest::newRow("host") << kUaBadCertificateHostNameInvalid << "BadCertificateHostNameInvalid"
                          << "host";
    QTest::newRow("time") << kUaBadCertificateTimeInvalid << "BadCertificateTimeInvalid"
                          << "expired";
    QTest::newRow("revocation") << kUaBadCertificateRevocationUnknown << "BadCertificateRevocationUnknown"
                                << "CRL";
    QTest::newRow("chain") << kUaBadCertificateChainIncomplete << "BadCertificateChainIncomplete"
                           << "issuer";
    QTest::newRow("use") << kUaBadCertificateUseNotAllowed << "BadCertificateUseNotAllowed"
                         << "key usages";
    QTest::newRow("security") << kUaBadSecurityChecksFailed << "BadSecurityChecksFailed"
                              << "trust that certificate on the server";
    QTest::newRow("policy") << kUaBadSecurityPolicyRejected << "BadSecurityPolicyRejected"
                            << "list its endpoints";
    QTest::newRow("token") << kUaBadIdentityTokenRejected << "BadIdentityTokenRejected"
                           << "kind of login";
    QTest::newRow("access") << kUaBadUserAccessDenied << "BadUserAccessDenied"
                            << "user name and password";
    QTest::newRow("URL") << kUaBadTcpEndpointUrlInvalid << "BadTcpEndpointUrlInvalid"
                         << "address";
    // A status with no sentence of its own must still start with its name, so its says column is
    // empty.
    QTest::newRow("other") << 0x80340000u << "BadNodeIdUnknown"
                           << "";
}

void TestUaEndpointChoice::diagnosis()
{
    QFETCH(quint32, status);
    QFETCH(QString, name);
    QFETCH(QString, says);
    // Setting the low 16 bits shows that uaDiagnosis recognises a status by its upper bits only.
    const QString text = uaDiagnosis(status | 0x0000FFFFu);
    QVERIFY2(text.startsWith(name + QStringLiteral(" (0x")), qPrintable(text));
    QVERIFY2(text.contains(says), qPrintable(text));
    // The diagnosis must fit on one line.
    QVERIFY(!text.contains(QLatin1Char('\n')));
}

QTEST_GUILESS_MAIN(TestUaEndpointChoice)
#include "tst_uaendpointchoice.moc"
