// Decodes one Sparkplug B payload with the Eclipse Tahu decoder (sparkplug-payload) and prints it as
// JSON, so the tests can check our encoder against an independent one.
//   node decode.js FILE      or      node decode.js < FILE
"use strict";
const fs = require("fs");
const Long = require("long");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const bytes = fs.readFileSync(process.argv.length > 2 ? process.argv[2] : 0);
const payload = sparkplug.decodePayload(new Uint8Array(bytes));

// 64-bit numbers are written as decimal text, so nothing is rounded on the way through JSON.
function plain(value) {
  if (Long.isLong(value)) return value.toString();
  if (typeof value === "bigint") return value.toString();
  if (value instanceof Uint8Array) return Buffer.from(value).toString("hex");
  if (Array.isArray(value)) return value.map(plain);
  if (value !== null && typeof value === "object") {
    const out = {};
    for (const key of Object.keys(value)) out[key] = plain(value[key]);
    return out;
  }
  return value;
}

process.stdout.write(JSON.stringify(plain(payload)) + "\n");
