/*
 * Turns a 32-bit OPC UA StatusCode into its symbolic name and into a readable text. A constant
 * table of code and name pairs, kept in ascending code order and keyed on the high 16 bits only,
 * is searched by uaStatusName with a binary search. uaStatusText formats the code as an
 * eight-digit hex number and puts the name in front of it when the table knows the code. The table
 * never changes, and the lookup depends on its sort order.
 */
#include "uastatus.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row. Its code keeps the low 16 bits at zero, so it can be compared directly with the
// masked key in uaStatusName.
struct StatusName
{
    quint32 code;
    // Points at a string literal with static storage, so the row can be read at any time without
    // ownership concerns.
    const char* name;
};

// Sorted by code; the low 16 bits (info bits) are not part of the lookup.
constexpr StatusName kNames[] = {
    {0x00000000, "Good"},
    {0x40000000, "Uncertain"},
    {0x80000000, "Bad"},
    {0x80010000, "BadUnexpectedError"},
    {0x80020000, "BadInternalError"},
    {0x80030000, "BadOutOfMemory"},
    {0x80040000, "BadResourceUnavailable"},
    {0x80050000, "BadCommunicationError"},
    {0x80060000, "BadEncodingError"},
    {0x80070000, "BadDecodingError"},
    {0x80080000, "BadEncodingLimitsExceeded"},
    {0x80090000, "BadUnknownResponse"},
    {0x800A0000, "BadTimeout"},
    {0x800B0000, "BadServiceUnsupported"},
    {0x800C0000, "BadShutdown"},
    {0x800D0000, "BadServerNotConnected"},
    {0x800E0000, "BadServerHalted"},
    {0x800F0000, "BadNothingToDo"},
    {0x80100000, "BadTooManyOperations"},
    {0x80110000, "BadDataTypeIdUnknown"},
    {0x80120000, "BadCertificateInvalid"},
    {0x80130000, "BadSecurityChecksFailed"},
    {0x80140000, "BadCertificateTimeInvalid"},
    {0x80150000, "BadCertificateIssuerTimeInvalid"},
    {0x80160000, "BadCertificateHostNameInvalid"},
    {0x80170000, "BadCertificateUriInvalid"},
    {0x80180000, "BadCertificateUseNotAllowed"},
    {0x80190000, "BadCertificateIssuerUseNotAllowed"},
    {0x801A0000, "BadCertificateUntrusted"},
    {0x801B0000, "BadCertificateRevocationUnknown"},
    {0x801C0000, "BadCertificateIssuerRevocationUnknown"},
    {0x801D0000, "BadCertificateRevoked"},
    {0x801E0000, "BadCertificateIssuerRevoked"},
    {0x801F0000, "BadUserAccessDenied"},
    {0x80200000, "BadIdentityTokenInvalid"},
    {0x80210000, "BadIdentityTokenRejected"},
    {0x80220000, "BadSecureChannelIdInvalid"},
    {0x80230000, "BadInvalidTimestamp"},
    {0x80240000, "BadNonceInvalid"},
    {0x80250000, "BadSessionIdInvalid"},
    {0x80260000, "BadSessionClosed"},
    {0x80270000, "BadSessionNotActivated"},
    {0x80280000, "BadSubscriptionIdInvalid"},
    {0x802A0000, "BadRequestHeaderInvalid"},
    {0x802B0000, "BadTimestampsToReturnInvalid"},
    {0x802C0000, "BadRequestCancelledByClient"},
    {0x80310000, "BadNoCommunication"},
    {0x80320000, "BadWaitingForInitialData"},
    {0x80330000, "BadNodeIdInvalid"},
    {0x80340000, "BadNodeIdUnknown"},
    {0x80350000, "BadAttributeIdInvalid"},
    {0x80380000, "BadDataEncodingInvalid"},
    {0x80390000, "BadDataEncodingUnsupported"},
    {0x803A0000, "BadNotReadable"},
    {0x803B0000, "BadNotWritable"},
    {0x803C0000, "BadOutOfRange"},
    {0x803D0000, "BadNotSupported"},
    {0x803E0000, "BadNotFound"},
    {0x80400000, "BadNotImplemented"},
    {0x804A0000, "BadContinuationPointInvalid"},
    {0x804B0000, "BadNoContinuationPoints"},
    {0x80530000, "BadRequestTypeInvalid"},
    {0x80540000, "BadSecurityModeRejected"},
    {0x80550000, "BadSecurityPolicyRejected"},
    {0x80560000, "BadTooManySessions"},
    {0x80730000, "BadWriteNotSupported"},
    {0x80740000, "BadTypeMismatch"},
    {0x80770000, "BadTooManySubscriptions"},
    {0x80780000, "BadTooManyPublishRequests"},
    {0x80790000, "BadNoSubscription"},
    {0x807A0000, "BadSequenceNumberUnknown"},
    {0x807B0000, "BadMessageNotAvailable"},
    {0x807D0000, "BadTcpServerTooBusy"},
    {0x807E0000, "BadTcpMessageTypeInvalid"},
    {0x807F0000, "BadTcpSecureChannelUnknown"},
    {0x80800000, "BadTcpMessageTooLarge"},
    {0x80810000, "BadTcpNotEnoughResources"},
    {0x80820000, "BadTcpInternalError"},
    {0x80830000, "BadTcpEndpointUrlInvalid"},
    {0x80840000, "BadRequestInterrupted"},
    {0x80850000, "BadRequestTimeout"},
    {0x80860000, "BadSecureChannelClosed"},
    {0x80870000, "BadSecureChannelTokenUnknown"},
    {0x80880000, "BadSequenceNumberInvalid"},
    {0x808A0000, "BadNotConnected"},
    {0x808B0000, "BadDeviceFailure"},
    {0x808C0000, "BadSensorFailure"},
    {0x808D0000, "BadOutOfService"},
    {0x80AB0000, "BadInvalidArgument"},
    {0x80AC0000, "BadConnectionRejected"},
    {0x80AD0000, "BadDisconnect"},
    {0x80AE0000, "BadConnectionClosed"},
    {0x80AF0000, "BadInvalidState"},
    {0x80B70000, "BadMaxConnectionsReached"},
    {0x80B80000, "BadRequestTooLarge"},
    {0x80B90000, "BadResponseTooLarge"},
    {0x80BE0000, "BadProtocolVersionUnsupported"},
    {0x80EE0000, "BadServerTooBusy"},
    {0x810D0000, "BadCertificateChainIncomplete"},
    {0x81140000, "BadCertificatePolicyCheckFailed"},
};

} // namespace

QString uaStatusName(quint32 code)
{
    // Masking drops the info bits, so 0x80340005 and 0x80340000 both give the key 0x80340000 and
    // the name BadNodeIdUnknown.
    const quint32 key = code & 0xFFFF0000u;
    // lower_bound needs kNames in ascending code order and returns the first row whose code is not
    // below the key. A row added out of order makes some lookups miss without any error.
    const auto* found =
        std::lower_bound(std::begin(kNames), std::end(kNames), key,
                         [](const StatusName& entry, quint32 value) { return entry.code < value; });
    // A missing key comes back as an empty QString. For example, 0x80290000 falls between
    // 0x80280000 and 0x802A0000, so found points at 0x802A0000 and does not match. A key above the
    // last row gives end() instead.
    if (found == std::end(kNames) || found->code != key) return {};
    // Every name in the table is plain ASCII, so reading it as Latin-1 gives the same text.
    return QString::fromLatin1(found->name);
}

QString uaStatusText(quint32 code)
{
    // Pads the code with zeros to eight hex digits. toUpper also capitalises the prefix, and the
    // replace puts it back, so 0x800a0000 becomes "0X800A0000" and then "0x800A0000".
    const QString number = QStringLiteral("0x%1")
                               .arg(code, 8, 16, QLatin1Char('0'))
                               .toUpper()
                               .replace(QLatin1String("0X"), QLatin1String("0x"));
    const QString name = uaStatusName(code);
    // A known code gives "BadTimeout (0x800A0000)"; an unknown one such as 0x80290000 gives just
    // "0x80290000".
    return name.isEmpty() ? number : QStringLiteral("%1 (%2)").arg(name, number);
}
