#pragma once

#include "uaservices.h"

// The ids of the binary encodings of the subscription, monitored item, write and discovery services.
namespace UaEncodingId {
constexpr quint32 FindServersRequest = 422;
constexpr quint32 FindServersResponse = 425;
constexpr quint32 WriteRequest = 673;
constexpr quint32 WriteResponse = 676;
constexpr quint32 CreateMonitoredItemsRequest = 751;
constexpr quint32 CreateMonitoredItemsResponse = 754;
constexpr quint32 DeleteMonitoredItemsRequest = 781;
constexpr quint32 DeleteMonitoredItemsResponse = 784;
constexpr quint32 CreateSubscriptionRequest = 787;
constexpr quint32 CreateSubscriptionResponse = 790;
constexpr quint32 DataChangeNotification = 811;
constexpr quint32 StatusChangeNotification = 820;
constexpr quint32 PublishRequest = 826;
constexpr quint32 PublishResponse = 829;
constexpr quint32 DeleteSubscriptionsRequest = 847;
constexpr quint32 DeleteSubscriptionsResponse = 850;
constexpr quint32 EventNotificationList = 916;
} // namespace UaEncodingId

// Whether a monitored item samples, and whether its samples are reported.
enum class UaMonitoringMode : qint32 { Disabled = 0, Sampling = 1, Reporting = 2 };

struct UaCreateSubscriptionRequest
{
    UaRequestHeader header;
    double requestedPublishingInterval = 1000; // ms
    quint32 requestedLifetimeCount = 60;
    quint32 requestedMaxKeepAliveCount = 10;
    quint32 maxNotificationsPerPublish = 0; // 0: no limit
    bool publishingEnabled = true;
    quint8 priority = 0;
    bool operator==(const UaCreateSubscriptionRequest&) const = default;
};

struct UaCreateSubscriptionResponse
{
    UaResponseHeader header;
    quint32 subscriptionId = 0;
    double revisedPublishingInterval = 0;
    quint32 revisedLifetimeCount = 0;
    quint32 revisedMaxKeepAliveCount = 0;
    bool operator==(const UaCreateSubscriptionResponse&) const = default;
};

struct UaDeleteSubscriptionsRequest
{
    UaRequestHeader header;
    QList<quint32> subscriptionIds;
    bool operator==(const UaDeleteSubscriptionsRequest&) const = default;
};

// One status per subscription asked for; diagnostics are skipped.
struct UaDeleteSubscriptionsResponse
{
    UaResponseHeader header;
    QList<UaStatusCode> results;
    bool operator==(const UaDeleteSubscriptionsResponse&) const = default;
};

// One item to watch, with its monitoring parameters flattened into it.
struct UaMonitoredItemCreateRequest
{
    UaReadValueId itemToMonitor;
    UaMonitoringMode monitoringMode = UaMonitoringMode::Reporting;
    quint32 clientHandle = 0;
    double samplingInterval = 1000; // ms; -1: the publishing interval
    UaExtensionObject filter;       // none: the server's default data change filter
    quint32 queueSize = 1;
    bool discardOldest = true;
    bool operator==(const UaMonitoredItemCreateRequest&) const = default;
};

struct UaCreateMonitoredItemsRequest
{
    UaRequestHeader header;
    quint32 subscriptionId = 0;
    UaTimestampsToReturn timestampsToReturn = UaTimestampsToReturn::Both;
    QList<UaMonitoredItemCreateRequest> itemsToCreate;
    bool operator==(const UaCreateMonitoredItemsRequest&) const = default;
};

// What the server made of one item to watch; its filter result is skipped.
struct UaMonitoredItemCreateResult
{
    UaStatusCode status;
    quint32 monitoredItemId = 0;
    double revisedSamplingInterval = 0;
    quint32 revisedQueueSize = 0;
    bool operator==(const UaMonitoredItemCreateResult&) const = default;
};

struct UaCreateMonitoredItemsResponse
{
    UaResponseHeader header;
    QList<UaMonitoredItemCreateResult> results;
    bool operator==(const UaCreateMonitoredItemsResponse&) const = default;
};

struct UaDeleteMonitoredItemsRequest
{
    UaRequestHeader header;
    quint32 subscriptionId = 0;
    QList<quint32> monitoredItemIds;
    bool operator==(const UaDeleteMonitoredItemsRequest&) const = default;
};

struct UaDeleteMonitoredItemsResponse
{
    UaResponseHeader header;
    QList<UaStatusCode> results;
    bool operator==(const UaDeleteMonitoredItemsResponse&) const = default;
};

// Tells the server a notification message arrived, so that it need not keep it for a republish.
struct UaSubscriptionAcknowledgement
{
    quint32 subscriptionId = 0;
    quint32 sequenceNumber = 0;
    bool operator==(const UaSubscriptionAcknowledgement&) const = default;
};

struct UaPublishRequest
{
    UaRequestHeader header;
    QList<UaSubscriptionAcknowledgement> acknowledgements;
    bool operator==(const UaPublishRequest&) const = default;
};

// One new value of one monitored item, named by the handle the client gave it.
struct UaMonitoredItemNotification
{
    quint32 clientHandle = 0;
    UaDataValue value;
    bool operator==(const UaMonitoredItemNotification&) const = default;
};

// What one Publish brings: the data changes of all its notifications in order, and a change of the
// subscription's state. No notifications at all is a keep-alive; event notifications are skipped.
struct UaNotificationMessage
{
    quint32 sequenceNumber = 0;
    UaDateTime publishTime;
    QList<UaMonitoredItemNotification> dataChanges;
    std::optional<UaStatusCode> statusChange;
    bool isKeepAlive = false; // the message carried no notification data at all
    bool operator==(const UaNotificationMessage&) const = default;
};

// The answer to a Publish; diagnostics are skipped.
struct UaPublishResponse
{
    UaResponseHeader header;
    quint32 subscriptionId = 0;
    QList<quint32> availableSequenceNumbers;
    bool moreNotifications = false;
    UaNotificationMessage notificationMessage;
    QList<UaStatusCode> results; // one per acknowledgement sent
    bool operator==(const UaPublishResponse&) const = default;
};

// One attribute of one node to write.
struct UaWriteValue
{
    UaNodeId nodeId;
    quint32 attributeId = UaIds::AttributeValue;
    QString indexRange;
    UaDataValue value;
    bool operator==(const UaWriteValue&) const = default;
};

struct UaWriteRequest
{
    UaRequestHeader header;
    QList<UaWriteValue> nodesToWrite;
    bool operator==(const UaWriteRequest&) const = default;
};

struct UaWriteResponse
{
    UaResponseHeader header;
    QList<UaStatusCode> results;
    bool operator==(const UaWriteResponse&) const = default;
};

struct UaFindServersRequest
{
    UaRequestHeader header;
    QString endpointUrl;
    QStringList localeIds;
    QStringList serverUris; // empty: every server
    bool operator==(const UaFindServersRequest&) const = default;
};

struct UaFindServersResponse
{
    UaResponseHeader header;
    QList<UaApplicationDescription> servers;
    bool operator==(const UaFindServersResponse&) const = default;
};

// Request bodies: the encoding id as a NodeId, then the structure.
QByteArray uaEncodeCreateSubscriptionRequest(const UaCreateSubscriptionRequest& request);
QByteArray uaEncodeDeleteSubscriptionsRequest(const UaDeleteSubscriptionsRequest& request);
QByteArray uaEncodeCreateMonitoredItemsRequest(const UaCreateMonitoredItemsRequest& request);
QByteArray uaEncodeDeleteMonitoredItemsRequest(const UaDeleteMonitoredItemsRequest& request);
QByteArray uaEncodePublishRequest(const UaPublishRequest& request);
// Empty, with the reason, when a value cannot be written (a Variant whose values are not of its type).
QByteArray uaEncodeWriteRequest(const UaWriteRequest& request, QString* error = nullptr);
QByteArray uaEncodeFindServersRequest(const UaFindServersRequest& request);

// Response bodies. A ServiceFault, or a response whose service result is Bad, gives nothing and the
// status as the error (uaResponseRequestHandle and uaResponseServiceResult still read the body); so
// does a malformed body, with the decoder's reason.
std::optional<UaCreateSubscriptionResponse> uaDecodeCreateSubscriptionResponse(QByteArrayView body,
                                                                               QString* error);
std::optional<UaDeleteSubscriptionsResponse> uaDecodeDeleteSubscriptionsResponse(QByteArrayView body,
                                                                                 QString* error);
std::optional<UaCreateMonitoredItemsResponse> uaDecodeCreateMonitoredItemsResponse(QByteArrayView body,
                                                                                   QString* error);
std::optional<UaDeleteMonitoredItemsResponse> uaDecodeDeleteMonitoredItemsResponse(QByteArrayView body,
                                                                                   QString* error);
std::optional<UaPublishResponse> uaDecodePublishResponse(QByteArrayView body, QString* error);
std::optional<UaWriteResponse> uaDecodeWriteResponse(QByteArrayView body, QString* error);
std::optional<UaFindServersResponse> uaDecodeFindServersResponse(QByteArrayView body, QString* error);
