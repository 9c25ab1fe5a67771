// The OPC UA server the client tests talk to: node-opcua with a small plant under Objects/Plant.
//   node server.js PORT PKI_FOLDER
// Prints "listening opc.tcp://..." once it accepts connections; stops on SIGTERM or when stdin closes.
"use strict";
const path = require("path");
const {
    OPCUAServer,
    OPCUACertificateManager,
    DataType,
    MessageSecurityMode,
    SecurityPolicy,
    Variant,
} = require("node-opcua");

const port = Number(process.argv[2] || 4840);
const pkiFolder = process.argv[3] || path.join(__dirname, ".pki");

async function main() {
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: pkiFolder,
        automaticallyAcceptUnknownCertificate: true,
    });
    const server = new OPCUAServer({
        port,
        resourcePath: "",
        serverCertificateManager,
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: true,
        maxConnectionsPerEndpoint: 20,
        buildInfo: { productName: "gateway test peer", buildNumber: "1" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const plant = ns.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Plant", browseName: "Plant" });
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
