// The OPC UA server the client tests talk to: node-opcua with a small plant under Objects/Plant, the
// demo plant of the simulation server under Objects/Demo, one writable variable of each type under
// Objects/Writable and, when asked, 10,000 variables changing every 100 ms under Objects/Load.
//   node server.js PORT PKI_FOLDER [load] [--policies=LIST] [--modes=LIST] [--cert=PEM --key=PEM]
//                  [--refuse-unknown-clients]
// --policies: None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss, comma-separated
//   (default None,Basic256Sha256); --modes: None, Sign, SignAndEncrypt (default None). Each secured
//   policy is offered in each secured mode; None only as None.
// --cert/--key: the server's certificate and private key (PEM); otherwise one is made in PKI_FOLDER.
// --refuse-unknown-clients: a client certificate is accepted only once it is in
//   PKI_FOLDER/trusted/certs (as PEM, read when the peer starts); an unknown one goes to
//   PKI_FOLDER/rejected. By default any is trusted.
// Anonymous users and the user "operator" with the password "opc-secret" (tests only); the password
// must come encrypted (with the first secured policy) over the unsecured endpoint.
// Prints "listening opc.tcp://..." once it accepts connections; stops on SIGTERM or when stdin closes.
"use strict";
const path = require("path");
const {
    OPCUAServer,
    OPCUACertificateManager,
    DataType,
    MessageSecurityMode,
    SecurityPolicy,
    StatusCodes,
    Variant,
    VariantArrayType,
} = require("node-opcua");

const flags = new Map();
const positional = [];
for (const arg of process.argv.slice(2)) {
    const match = /^--([a-z-]+)(?:=(.*))?$/.exec(arg);
    if (match) flags.set(match[1], match[2] === undefined ? true : match[2]);
    else positional.push(arg);
}
const port = Number(positional[0] || 4840);
const pkiFolder = positional[1] || path.join(__dirname, ".pki");
const withLoad = positional[2] === "load";
const listFlag = (name, fallback) => String(flags.get(name) || fallback).split(",").filter((v) => v);
const policies = listFlag("policies", "None,Basic256Sha256").map((name) => {
    if (!(name in SecurityPolicy)) throw new Error(`unknown security policy ${name}`);
    return SecurityPolicy[name];
});
const modes = listFlag("modes", "None").map((name) => {
    if (!(name in MessageSecurityMode)) throw new Error(`unknown security mode ${name}`);
    return MessageSecurityMode[name];
});

const users = new Map([["operator", "opc-secret"]]);
const readWrite = "CurrentRead | CurrentWrite";
const fixedTime = new Date("2026-01-02T03:04:05Z");
const loadCount = 10000;
const tickMs = 100;

// A UInt64 or Int64 as node-opcua carries it: [high 32 bits, low 32 bits].
function toHighLow(n) {
    return [Math.floor(n / 0x100000000), n % 0x100000000];
}

// The built-in plant of the simulation server (src/opc/simaddressspace.cpp), item for item; each
// generator gives the value at t ms since the start, with the same rules as there.
const square = (low, high, period) => (t) => (t % (period * 1000) < period * 500 ? low : high);
const ramp = (from, to, period) => (t) => from + ((to - from) * (t % (period * 1000))) / (period * 1000);
const sine = (amplitude, period, offset, phase = 0) => (t) =>
    offset + amplitude * Math.sin((2 * Math.PI * (t / 1000 + phase)) / period);
const script = (initial, points, repeat) => (t) => {
    const at = repeat ? (t / 1000) % repeat : t / 1000;
    let value = initial;
    for (const [time, v] of points) if (at >= time) value = v;
    return value;
};
const randomWalk = (start, step, min, max, interval) => {
    let value = start;
    let steps = 0;
    return (t) => {
        for (; steps < Math.floor(t / (interval * 1000)); ++steps)
            value = Math.min(max, Math.max(min, value + (Math.random() * 2 - 1) * step));
        return value;
    };
};
const constant = (value) => () => value;
const pad = (n) => String(n).padStart(2, "0");
const clock = () => {
    const d = new Date();
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
        `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

const demoItems = [
    ["Heartbeat", "bool", false, square(0, 1, 2)],
    ["$Version", "text", false, constant("1.0")],
    ["Boiler/Temperature", "real", false, sine(120, 60, 10)],
    ["Boiler/Pressure", "real", false, ramp(0, 160, 40)],
    ["Boiler/Setpoint", "real", true, constant(85.5)],
    ["Boiler/Burner/Running", "bool", true, square(0, 1, 30)],
    ["Boiler/Burner/Power", "int", false, randomWalk(50, 15, -150, 150, 1)],
    ["Boiler/Burner/Mode", "text", true, constant("Auto")],
    ["Pumps/P1/Speed", "int", false, sine(1450, 120, 1450)],
    ["Pumps/P1/Current", "real", false, randomWalk(12, 0.5, 0, 40, 1)],
    ["Pumps/P1/Running", "bool", true, constant(true)],
    ["Pumps/P2/Speed", "int", false, sine(1450, 90, 1450, 30)],
    ["Pumps/P2/Fault", "bool", false, script(false, [[45, true], [60, false]], 90)],
    ["Tank/Level", "real", false, sine(60, 90, 50)],
    ["Tank/Flow", "real", false, script(20, [[10, 150], [20, 20], [30, -120], [40, 20]], 50)],
    ["Tank/Valve", "int", true, constant(0)],
    ["Tank/Name", "text", true, constant("Tank 1")],
    ["Tank/Profile", "array", false, constant([1, 2.5, 4])],
    ["Line/Counter", "int", false, ramp(0, 1000, 100)],
    ["Line/Status", "text", false, script("Stopped", [[5, "Running"], [50, "Stopped"]], 60)],
    ["$System/Time", "text", false, clock],
    ["$System/Load", "real", false, randomWalk(20, 2, 0, 100, 1)],
];

const demoTypes = {
    bool: { dataType: DataType.Boolean, convert: (v) => v !== 0 && v !== false },
    int: { dataType: DataType.Int32, convert: (v) => Math.round(v) },
    real: { dataType: DataType.Double, convert: (v) => v },
    text: { dataType: DataType.String, convert: (v) => v },
    array: { dataType: DataType.Double, convert: (v) => Float64Array.from(v), array: true },
};

function variant(type, value) {
    return type.array
        ? new Variant({ dataType: type.dataType, arrayType: VariantArrayType.Array, value })
        : new Variant({ dataType: type.dataType, value });
}

function sameValue(a, b) {
    if (a instanceof Float64Array && b instanceof Float64Array)
        return a.length === b.length && a.every((v, i) => v === b[i]);
    return a === b;
}

function addDemo(ns, objects) {
    const demo = ns.addFolder(objects, { nodeId: "s=Demo", browseName: "Demo" });
    const folders = new Map([["", demo]]);
    const folderOf = (names) => {
        const key = names.join(".");
        if (!folders.has(key)) {
            const parent = folderOf(names.slice(0, -1));
            const browseName = names[names.length - 1];
            folders.set(key, ns.addFolder(parent, { nodeId: `s=Demo.${key}`, browseName }));
        }
        return folders.get(key);
    };
    const items = demoItems.map(([itemPath, typeName, writable, generate]) => {
        const names = itemPath.split("/");
        const type = demoTypes[typeName];
        const value = type.convert(generate(0));
        const node = ns.addVariable({
            organizedBy: folderOf(names.slice(0, -1)),
            nodeId: `s=Demo.${names.join(".")}`,
            browseName: names[names.length - 1],
            dataType: type.dataType,
            valueRank: type.array ? 1 : -1,
            accessLevel: writable ? readWrite : "CurrentRead",
            userAccessLevel: writable ? readWrite : "CurrentRead",
            minimumSamplingInterval: 0,
        });
        node.setValueFromSource(variant(type, value), StatusCodes.Good, new Date());
        // A write stays until the generator moves on by itself, as in the simulation server.
        return { node, type, generate, last: value };
    });
    const started = Date.now();
    setInterval(() => {
        const t = Date.now() - started;
        const now = new Date();
        for (const item of items) {
            const value = item.type.convert(item.generate(t));
            if (sameValue(value, item.last)) continue;
            item.last = value;
            item.node.setValueFromSource(variant(item.type, value), StatusCodes.Good, now);
        }
    }, tickMs).unref();
}

function addWritable(ns, objects) {
    const folder = ns.addFolder(objects, { nodeId: "s=Writable", browseName: "Writable" });
    const initial = {
        Boolean: false, SByte: 0, Byte: 0, Int16: 0, UInt16: 0, Int32: 0, UInt32: 0,
        Int64: [0, 0], UInt64: [0, 0], Float: 0, Double: 0, String: "",
    };
    for (const [name, value] of Object.entries(initial)) {
        ns.addVariable({
            organizedBy: folder,
            nodeId: `s=Writable.${name}`,
            browseName: name,
            dataType: name,
            accessLevel: readWrite,
            userAccessLevel: readWrite,
            value: { dataType: DataType[name], arrayType: VariantArrayType.Scalar, value },
        });
    }
}

function addQuality(ns, plant) {
    const folder = ns.addFolder(plant, { nodeId: "s=Plant.Quality", browseName: "Quality" });
    const fixed = [
        ["Uncertain", 42.5, StatusCodes.UncertainLastUsableValue],
        ["Bad", 0, StatusCodes.BadSensorFailure],
    ];
    for (const [name, value, status] of fixed) {
        const node = ns.addVariable({
            organizedBy: folder,
            nodeId: `s=Plant.Quality.${name}`,
            browseName: name,
            dataType: "Double",
            accessLevel: "CurrentRead",
            userAccessLevel: "CurrentRead",
        });
        node.setValueFromSource({ dataType: DataType.Double, value }, status, fixedTime);
    }
}

// 10,000 Doubles, each changed on every tick to a value of its own (tick * 10000 + index), and the
// number of changes made so far in Load/Changes, set after each tick's changes.
function addLoad(ns, objects) {
    const folder = ns.addFolder(objects, { nodeId: "s=Load", browseName: "Load" });
    const variables = [];
    for (let i = 0; i < loadCount; ++i) {
        const id = String(i).padStart(4, "0");
        variables.push(ns.addVariable({
            organizedBy: folder,
            nodeId: `s=Load.${id}`,
            browseName: `V${id}`,
            dataType: "Double",
            accessLevel: "CurrentRead",
            userAccessLevel: "CurrentRead",
            minimumSamplingInterval: 0,
            value: { dataType: DataType.Double, value: i },
        }));
    }
    const changes = ns.addVariable({
        organizedBy: folder,
        nodeId: "s=Load.Changes",
        browseName: "Changes",
        dataType: "UInt64",
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        minimumSamplingInterval: 0,
        value: { dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0, 0] },
    });
    let tick = 0;
    let count = 0;
    setInterval(() => {
        ++tick;
        const now = new Date();
        for (let i = 0; i < loadCount; ++i)
            variables[i].setValueFromSource(
                { dataType: DataType.Double, value: tick * loadCount + i }, StatusCodes.Good, now);
        count += loadCount;
        changes.setValueFromSource(
            { dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: toHighLow(count) },
            StatusCodes.Good, now);
    }, tickMs).unref();
}

async function main() {
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: pkiFolder,
        automaticallyAcceptUnknownCertificate: !flags.has("refuse-unknown-clients"),
    });
    const ownCertificate = flags.has("cert")
        ? { certificateFile: flags.get("cert"), privateKeyFile: flags.get("key") }
        : {};
    const server = new OPCUAServer({
        port,
        resourcePath: "",
        serverCertificateManager,
        ...ownCertificate,
        // A secured policy in the list makes the UserName token policy of the None endpoint ask for
        // the password encrypted with it.
        securityModes: modes,
        securityPolicies: policies,
        allowAnonymous: true,
        userManager: { isValidUser: (userName, password) => users.get(userName) === password },
        maxConnectionsPerEndpoint: 20,
        buildInfo: { productName: "gateway test peer", buildNumber: "1" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;
    const plant = ns.addFolder(objects, { nodeId: "s=Plant", browseName: "Plant" });
    const boiler = ns.addObject({ organizedBy: plant, nodeId: "s=Boiler", browseName: "Boiler" });
    let temperature = 20.5;
    ns.addVariable({
        componentOf: boiler,
        nodeId: "s=Boiler.Temperature",
        browseName: "Temperature",
        dataType: "Double",
        minimumSamplingInterval: 100,
        value: { get: () => new Variant({ dataType: DataType.Double, value: temperature }) },
    });
    setInterval(() => { temperature = 20 + ((temperature + 0.5) % 10); }, 100).unref();
    ns.addVariable({
        componentOf: boiler,
        nodeId: "i=2001",
        browseName: "Running",
        dataType: "Boolean",
        value: { dataType: DataType.Boolean, value: true },
    });
    ns.addVariable({
        componentOf: boiler,
        nodeId: "s=Boiler.Name",
        browseName: "Name",
        dataType: "String",
        value: { dataType: DataType.String, value: "Boiler 1" },
    });
    addQuality(ns, plant);
    addDemo(ns, objects);
    addWritable(ns, objects);
    if (withLoad) addLoad(ns, objects);

    await server.start();
    console.log(`listening ${server.getEndpointUrl()}`);

    const stop = async () => {
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main().catch((error) => {
    console.error(`the test peer failed: ${error.message}`);
    process.exit(1);
});
