/*
 * Encodes the request bodies and decodes the response bodies of the subscription, monitored item,
 * publish, write and find-servers services in OPC UA binary. Each encoder writes the header and
 * then the fields in wire order. Each decoder reads the head through uaReadResponseHead, then the
 * fields, and hands the decoder to uaFinishDecoding to produce the result or the error. Array
 * counts pass through readArrayLength with the smallest encoded size of one element, and element
 * loops stop as soon as the decoder fails. Publish is the involved case: each NotificationData
 * body is decoded in a nested decoder, data and status changes are merged into one
 * UaNotificationMessage, and other kinds are skipped.
 */
#include "uasubscriptionservices.h"

#include "uamessagebody.h"
#include "uastatus.h"

namespace {

// The smallest encodings the counts are checked against: an ExtensionObject is at least a two-byte
// NodeId and its encoding byte; a DataValue at least its mask.
constexpr qsizetype kMinExtensionObject = 2 + 1;
// A four-byte client handle plus the one-byte DataValue mask.
constexpr qsizetype kMinMonitoredItemNotification = 4 + 1;
// Status, item id, the eight-byte sampling interval and the queue size, followed by the filter
// result ExtensionObject.
constexpr qsizetype kMinMonitoredItemCreateResult = 4 + 4 + 8 + 4 + kMinExtensionObject;
// The smallest ApplicationDescription adds up to 25 bytes.
constexpr qsizetype kMinApplicationDescription = 4 + 4 + 1 + 4 + 4 + 4 + 4;

// A response of a header, one status per operation and diagnostics.
template <typename T> std::optional<T> decodeResults(QByteArrayView body, quint32 expected, QString* error)
{
    // Serves every response shaped as header, StatusCode array and DiagnosticInfo array. T must
    // have header and results members.
    UaDecoder decoder(body);
    T response;
    // When the head is rejected, uaReadResponseHead has already set the error, so only nullopt is
    // returned.
    if (!uaReadResponseHead(decoder, expected, &response.header, error)) return std::nullopt;
    response.results = uaReadStatusCodes(decoder);
    // The diagnostics are the last field of the body, so they are read past before finishing.
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, std::move(response), error);
}

// Decodes the body of one DataChangeNotification. It appends to the list rather than replacing it,
// so several such notifications in one Publish build up in wire order.
void readDataChanges(UaDecoder& decoder, QList<UaMonitoredItemNotification>* changes)
{
    const qint32 count = decoder.readArrayLength(kMinMonitoredItemNotification);
    changes->reserve(changes->size() + count);
    // Each entry is appended before its fields are read. The loop ends at the first decoder
    // failure.
    for (qint32 i = 0; i < count && decoder.ok(); ++i) {
        UaMonitoredItemNotification& change = changes->emplace_back();
        change.clientHandle = decoder.readUInt32();
        change.value = decoder.readDataValue();
    }
    uaSkipDiagnosticInfos(decoder);
}

// One NotificationData read in place from its body bytes; kinds other than data and status changes
// are passed over by their length.
void readNotificationData(UaDecoder& decoder, UaNotificationMessage* message)
{
    // The ExtensionObject header is read by hand so that its body can be decoded in place instead
    // of being kept as bytes.
    const UaNodeId typeId = decoder.readNodeId();
    const quint8 encoding = decoder.readByte();
    if (!decoder.ok()) return;
    // An encoding byte above Xml is unknown, and it fails the outer decoder.
    if (encoding > quint8(UaExtensionObject::Body::Xml)) {
        decoder.fail(QStringLiteral("unknown ExtensionObject encoding %1").arg(encoding));
        return;
    }
    // A body-less notification contributes nothing.
    if (encoding == quint8(UaExtensionObject::Body::None)) return;
    const qint32 length = decoder.readInt32();
    // A length of -1 marks a null body and is treated the same as no body.
    if (length == -1) return;
    // readRaw moves the outer decoder past the body whatever its kind, so skipped kinds keep the
    // stream aligned for the next element.
    const QByteArrayView bytes = decoder.readRaw(length);
    // Xml bodies are consumed and then ignored.
    if (!decoder.ok() || encoding != quint8(UaExtensionObject::Body::Binary)) return;

    const auto* numeric = std::get_if<quint32>(&typeId.id);
    // Only numeric ids in namespace 0 are recognised. For example, EventNotificationList (916)
    // reaches the else branch and is skipped.
    if (typeId.ns != 0 || !numeric) return;
    QString kind;
    // The inner decoder is limited to the body bytes, so an overlong read fails there instead of
    // running into the next notification.
    UaDecoder inner(bytes);
    if (*numeric == UaEncodingId::DataChangeNotification) {
        kind = QStringLiteral("DataChangeNotification");
        readDataChanges(inner, &message->dataChanges);
    } else if (*numeric == UaEncodingId::StatusChangeNotification) {
        kind = QStringLiteral("StatusChangeNotification");
        const UaStatusCode status = inner.readStatusCode();
        inner.readDiagnosticInfo();
        // statusChange is set only when the status and its diagnostics both decoded. A later
        // status change in the same message overwrites an earlier one.
        if (inner.ok()) message->statusChange = status;
    } else {
        return;
    }
    // Leftover bytes count as an error: a body with 3 spare bytes fails with "3 bytes after the
    // notification".
    if (inner.ok() && !inner.atEnd())
        inner.fail(QStringLiteral("%1 bytes after the notification").arg(inner.remaining()));
    // Copies the inner error to the outer decoder with the kind in front, for example "in a
    // DataChangeNotification: …". This also stops the loop in uaDecodePublishResponse.
    if (!inner.ok()) decoder.fail(QStringLiteral("in a %1: %2").arg(kind, inner.error()));
}

} // namespace

QByteArray uaEncodeCreateSubscriptionRequest(const UaCreateSubscriptionRequest& request)
{
    return uaWithEncodingId(UaEncodingId::CreateSubscriptionRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeDouble(request.requestedPublishingInterval);
        encoder.writeUInt32(request.requestedLifetimeCount);
        encoder.writeUInt32(request.requestedMaxKeepAliveCount);
        encoder.writeUInt32(request.maxNotificationsPerPublish);
        encoder.writeBoolean(request.publishingEnabled);
        encoder.writeByte(request.priority);
    });
}

QByteArray uaEncodeDeleteSubscriptionsRequest(const UaDeleteSubscriptionsRequest& request)
{
    return uaWithEncodingId(UaEncodingId::DeleteSubscriptionsRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        uaWriteUInt32s(encoder, request.subscriptionIds);
    });
}

QByteArray uaEncodeCreateMonitoredItemsRequest(const UaCreateMonitoredItemsRequest& request)
{
    return uaWithEncodingId(UaEncodingId::CreateMonitoredItemsRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeUInt32(request.subscriptionId);
        // The enum travels as its Int32 value.
        encoder.writeInt32(qint32(request.timestampsToReturn));
        encoder.writeInt32(qint32(request.itemsToCreate.size()));
        // Each item writes its ReadValueId fields, then the monitoring mode, then the flattened
        // monitoring parameters in wire order.
        for (const UaMonitoredItemCreateRequest& item : request.itemsToCreate) {
            encoder.writeNodeId(item.itemToMonitor.nodeId);
            encoder.writeUInt32(item.itemToMonitor.attributeId);
            encoder.writeString(item.itemToMonitor.indexRange);
            encoder.writeQualifiedName(item.itemToMonitor.dataEncoding);
            encoder.writeInt32(qint32(item.monitoringMode));
            encoder.writeUInt32(item.clientHandle);
            encoder.writeDouble(item.samplingInterval);
            encoder.writeExtensionObject(item.filter);
            encoder.writeUInt32(item.queueSize);
            encoder.writeBoolean(item.discardOldest);
        }
    });
}

QByteArray uaEncodeDeleteMonitoredItemsRequest(const UaDeleteMonitoredItemsRequest& request)
{
    return uaWithEncodingId(UaEncodingId::DeleteMonitoredItemsRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeUInt32(request.subscriptionId);
        uaWriteUInt32s(encoder, request.monitoredItemIds);
    });
}

QByteArray uaEncodePublishRequest(const UaPublishRequest& request)
{
    return uaWithEncodingId(UaEncodingId::PublishRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeInt32(qint32(request.acknowledgements.size()));
        for (const UaSubscriptionAcknowledgement& acknowledgement : request.acknowledgements) {
            encoder.writeUInt32(acknowledgement.subscriptionId);
            encoder.writeUInt32(acknowledgement.sequenceNumber);
        }
    });
}

// Built without uaWithEncodingId so that encoder.ok() can be checked and the failure reported
// through error.
QByteArray uaEncodeWriteRequest(const UaWriteRequest& request, QString* error)
{
    QByteArray out;
    UaEncoder encoder(&out);
    encoder.writeNodeId(UaNodeId{0, UaEncodingId::WriteRequest});
    uaWriteRequestHeader(encoder, request.header);
    encoder.writeInt32(qint32(request.nodesToWrite.size()));
    for (const UaWriteValue& node : request.nodesToWrite) {
        encoder.writeNodeId(node.nodeId);
        encoder.writeUInt32(node.attributeId);
        encoder.writeString(node.indexRange);
        // A Variant whose values do not match its type fails the encoder here.
        encoder.writeDataValue(node.value);
    }
    if (encoder.ok()) return out;
    if (error) *error = encoder.error();
    // A failure returns an empty QByteArray and drops the partly written bytes. error may be null,
    // in which case the reason is lost.
    return {};
}

QByteArray uaEncodeFindServersRequest(const UaFindServersRequest& request)
{
    return uaWithEncodingId(UaEncodingId::FindServersRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeString(request.endpointUrl);
        uaWriteStrings(encoder, request.localeIds);
        uaWriteStrings(encoder, request.serverUris);
    });
}

std::optional<UaCreateSubscriptionResponse> uaDecodeCreateSubscriptionResponse(QByteArrayView body,
                                                                               QString* error)
{
    UaDecoder decoder(body);
    UaCreateSubscriptionResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::CreateSubscriptionResponse, &response.header, error))
        return std::nullopt;
    // CreateSubscription has no results or diagnostics, so the revised values follow the header
    // directly.
    response.subscriptionId = decoder.readUInt32();
    response.revisedPublishingInterval = decoder.readDouble();
    response.revisedLifetimeCount = decoder.readUInt32();
    response.revisedMaxKeepAliveCount = decoder.readUInt32();
    return uaFinishDecoding(decoder, response, error);
}

std::optional<UaDeleteSubscriptionsResponse> uaDecodeDeleteSubscriptionsResponse(QByteArrayView body,
                                                                                 QString* error)
{
    return decodeResults<UaDeleteSubscriptionsResponse>(body, UaEncodingId::DeleteSubscriptionsResponse,
                                                        error);
}

std::optional<UaCreateMonitoredItemsResponse> uaDecodeCreateMonitoredItemsResponse(QByteArrayView body,
                                                                                   QString* error)
{
    UaDecoder decoder(body);
    UaCreateMonitoredItemsResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::CreateMonitoredItemsResponse, &response.header, error))
        return std::nullopt;
    const qint32 count = decoder.readArrayLength(kMinMonitoredItemCreateResult);
    response.results.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i) {
        UaMonitoredItemCreateResult& result = response.results.emplace_back();
        result.status = decoder.readStatusCode();
        result.monitoredItemId = decoder.readUInt32();
        result.revisedSamplingInterval = decoder.readDouble();
        result.revisedQueueSize = decoder.readUInt32();
        // The filter result is read and discarded; it must still be read to reach the next result.
        decoder.readExtensionObject();
    }
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, std::move(response), error);
}

std::optional<UaDeleteMonitoredItemsResponse> uaDecodeDeleteMonitoredItemsResponse(QByteArrayView body,
                                                                                   QString* error)
{
    return decodeResults<UaDeleteMonitoredItemsResponse>(body, UaEncodingId::DeleteMonitoredItemsResponse,
                                                         error);
}

std::optional<UaPublishResponse> uaDecodePublishResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaPublishResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::PublishResponse, &response.header, error))
        return std::nullopt;
    response.subscriptionId = decoder.readUInt32();
    response.availableSequenceNumbers = uaReadUInt32s(decoder);
    response.moreNotifications = decoder.readBoolean();
    UaNotificationMessage& message = response.notificationMessage;
    message.sequenceNumber = decoder.readUInt32();
    message.publishTime = decoder.readDateTime();
    const qint32 count = decoder.readArrayLength(kMinExtensionObject);
    // True only when the array decoded cleanly with zero entries. A message that holds only
    // skipped kinds, such as events, has a count of 1 or more, so it is not a keep-alive even
    // though dataChanges stays empty.
    message.isKeepAlive = decoder.ok() && count == 0;
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        readNotificationData(decoder, &message);
    // The acknowledgement results follow the notification message on the wire, so they can only be
    // read after every notification.
    response.results = uaReadStatusCodes(decoder);
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, std::move(response), error);
}

std::optional<UaWriteResponse> uaDecodeWriteResponse(QByteArrayView body, QString* error)
{
    return decodeResults<UaWriteResponse>(body, UaEncodingId::WriteResponse, error);
}

std::optional<UaFindServersResponse> uaDecodeFindServersResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaFindServersResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::FindServersResponse, &response.header, error))
        return std::nullopt;
    const qint32 count = decoder.readArrayLength(kMinApplicationDescription);
    response.servers.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        response.servers.append(uaReadApplicationDescription(decoder));
    return uaFinishDecoding(decoder, std::move(response), error);
}
