// node-opcua's own client on the same subscription as the gateway's throughput bench: 10,000 items
// of Objects/Load at 100 ms with queue size 1, plus Load/Changes. After the first values it counts
// the changes that reach its "changed" handler for a window of about SECONDS seconds and prints one
// JSON line: the changes received and made in the window, and this process's CPU time over it.
//   node opcua-node-client.js URL [SECONDS [PUBLISH_REQUESTS [SECURITY CERT KEY PKI]]]
//   (from tests/support/opcua-peer, where node-opcua is; PUBLISH_REQUESTS replaces node-opcua's own
//   number of Publish requests kept waiting at the server when above 0; SECURITY is POLICY/MODE such
//   as Basic256Sha256/SignAndEncrypt, with the client's certificate and key as PEM files and a folder
//   for its PKI, where any server certificate is accepted)
// A change of Load.NNNN carries tick * 10000 + NNNN; Load/Changes is 10000 * tick after each tick.
// So the window is the ticks after the Changes value seen at its start up to the one seen at its
// end, and a change belongs to it by its own tick, whenever it arrives.
"use strict";
const path = require("path");
const { createRequire } = require("module");

// node-opcua from the working folder, not from beside this script.
const requireHere = createRequire(path.join(process.cwd(), "/"));
const {
    OPCUAClient,
    ClientSidePublishEngine,
    AttributeIds,
    TimestampsToReturn,
    MessageSecurityMode,
    SecurityPolicy,
    OPCUACertificateManager,
} = requireHere("node-opcua");

const url = process.argv[2];
const seconds = Number(process.argv[3] || 20);
const publishRequests = Number(process.argv[4] || 0);
const [security, certificateFile, privateKeyFile, pkiFolder] = process.argv.slice(5);
const loadCount = 10000;
const rateMs = 100;
const batch = 1000;
// How long changes of the last tick of the window may still come after its end.
const graceMs = 1000;

function numberOf(dataValue) {
    const v = dataValue.value.value;
    if (Array.isArray(v)) return v[0] * 0x100000000 + v[1]; // UInt64 as [high, low]
    return Number(v);
}

async function main() {
    if (publishRequests > 0) ClientSidePublishEngine.publishRequestCountInPipeline = publishRequests;
    const [policy, mode] = security ? security.split("/") : ["None", "None"];
    const secured = security
        ? {
              certificateFile,
              privateKeyFile,
              applicationUri: "urn:localhost:node-opcua-bench-client",
              clientCertificateManager: new OPCUACertificateManager({
                  rootFolder: pkiFolder,
                  automaticallyAcceptUnknownCertificate: true,
              }),
          }
        : {};
    const client = OPCUAClient.create({
        applicationName: "node-opcua bench client",
        securityMode: MessageSecurityMode[mode],
        securityPolicy: SecurityPolicy[policy],
        ...secured,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
        keepSessionAlive: false,
    });
    await client.connect(url);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: rateMs,
        requestedMaxKeepAliveCount: 100,
        requestedLifetimeCount: 600,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1,
    });
    const parameters = { samplingInterval: rateMs, queueSize: 1, discardOldest: true };

    let phase = "waiting"; // then "counting", "grace"
    let seen = 0; // items that gave their first value
    const first = new Uint8Array(loadCount);
    let startTick = 0, endTick = 0;
    let cpuStart = null, wallStart = 0, cpuSeconds = 0, wallSeconds = 0;
    const perTick = new Map(); // changes received by their tick
    let done;
    const finished = new Promise((resolve) => (done = resolve));

    const onLoad = (index, dataValue) => {
        if (phase === "waiting") {
            if (!first[index]) { first[index] = 1; ++seen; }
            return;
        }
        const tick = Math.floor(numberOf(dataValue) / loadCount);
        if (tick > startTick) perTick.set(tick, (perTick.get(tick) || 0) + 1);
    };
    const onChanges = (dataValue) => {
        const tick = Math.floor(numberOf(dataValue) / loadCount);
        if (phase === "waiting" && seen === loadCount) {
            phase = "counting";
            startTick = tick;
            cpuStart = process.cpuUsage();
            wallStart = Date.now();
        } else if (phase === "counting" && Date.now() - wallStart >= seconds * 1000) {
            phase = "grace";
            endTick = tick;
            const cpu = process.cpuUsage(cpuStart);
            cpuSeconds = (cpu.user + cpu.system) / 1e6;
            wallSeconds = (Date.now() - wallStart) / 1000;
            setTimeout(done, graceMs);
        }
    };

    const changes = await subscription.monitorItems(
        [{ nodeId: "ns=1;s=Load.Changes", attributeId: AttributeIds.Value }], parameters,
        TimestampsToReturn.Both);
    changes.on("changed", (_item, dataValue) => onChanges(dataValue));
    for (let from = 0; from < loadCount; from += batch) {
        const items = [];
        for (let i = from; i < Math.min(loadCount, from + batch); ++i)
            items.push({ nodeId: `ns=1;s=Load.${String(i).padStart(4, "0")}`, attributeId: AttributeIds.Value });
        const group = await subscription.monitorItems(items, parameters, TimestampsToReturn.Both);
        group.on("changed", (_item, dataValue, index) => onLoad(from + index, dataValue));
    }

    await finished;
    let received = 0, ticksMissing = 0, ticksPartial = 0, lostInPartialTicks = 0;
    for (let tick = startTick + 1; tick <= endTick; ++tick) {
        const n = perTick.get(tick) || 0;
        received += n;
        if (n === 0) ++ticksMissing;
        else if (n < loadCount) {
            ++ticksPartial;
            lostInPartialTicks += loadCount - n;
        }
    }
    console.log(JSON.stringify({
        client: "node-opcua",
        publishRequests: ClientSidePublishEngine.publishRequestCountInPipeline,
        received,
        made: (endTick - startTick) * loadCount,
        ticksMissing,
        ticksPartial,
        lostInPartialTicks,
        cpuSeconds,
        wallSeconds,
    }));
    await subscription.terminate().catch(() => {});
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
    process.exit(0);
}

main().catch((error) => {
    console.log(JSON.stringify({ client: "node-opcua", error: String(error && error.message || error) }));
    process.exit(1);
});
