// Interoperability checks with MQTT.js over WebSocket, in MQTT 3.1.1 and 5.0:
// delivery at QoS 0, 1 and 2 and a retained message.
//
//   node interop/mqttjs/check.mjs ws://127.0.0.1:8080/mqtt
//
// Prints one line per failed check; exit status 1 when any failed.
import mqtt from "mqtt";

const url = process.argv[2];
const WAIT_MS = 10000;
let passed = 0;
let failed = 0;

function connect(version) {
  return mqtt.connectAsync(url, {
    protocolVersion: version,
    clientId: `mqttjs-${Math.random().toString(16).slice(2, 12)}`,
    reconnectPeriod: 0,
    connectTimeout: WAIT_MS,
  });
}

// Resolves with the first n messages, or with what came before the time ran out.
function collect(client, n) {
  return new Promise((resolve) => {
    const got = [];
    const done = () => {
      client.removeListener("message", onMessage);
      resolve(got);
    };
    const timer = setTimeout(done, WAIT_MS);
    function onMessage(topic, payload, packet) {
      got.push({ payload: payload.toString(), qos: packet.qos, retain: packet.retain });
      if (got.length === n) {
        clearTimeout(timer);
        done();
      }
    }
    client.on("message", onMessage);
  });
}

async function checkQos(version, base) {
  const problems = [];
  for (const qos of [0, 1, 2]) {
    const topic = `${base}/q${qos}`;
    const sub = await connect(version);
    await sub.subscribeAsync(topic, { qos });
    const arriving = collect(sub, 3);
    const pub = await connect(version);
    for (const n of [0, 1, 2]) await pub.publishAsync(topic, `m${n}`, { qos });
    const got = await arriving;
    await pub.endAsync();
    await sub.endAsync();
    const want = [0, 1, 2].map((n) => ({ payload: `m${n}`, qos, retain: false }));
    if (JSON.stringify(got) !== JSON.stringify(want)) problems.push(`QoS ${qos}: got ${JSON.stringify(got)}`);
  }
  return problems;
}

async function checkRetained(version, base) {
  const topic = `${base}/retained`;
  const pub = await connect(version);
  await pub.publishAsync(topic, "kept", { qos: 1, retain: true });
  const sub = await connect(version);
  const arriving = collect(sub, 1);
  await sub.subscribeAsync(topic, { qos: 1 });
  const got = await arriving;
  await pub.publishAsync(topic, "", { qos: 1, retain: true });
  await pub.endAsync();
  await sub.endAsync();
  if (got.length !== 1 || got[0].payload !== "kept" || !got[0].retain) return [`retained: got ${JSON.stringify(got)}`];
  return [];
}

for (const [name, version] of [["3.1.1", 4], ["5.0", 5]]) {
  const base = `interop/mqttjs/${process.pid}/${name}`;
  for (const check of [checkQos, checkRetained]) {
    let problems;
    try {
      problems = await check(version, base);
    } catch (e) {
      problems = [`${e.name}: ${e.message}`];
    }
    for (const p of problems) console.log(`FAIL ws ${name} ${check.name}: ${p}`);
    if (problems.length) failed++;
    else passed++;
  }
}
console.log(`mqtt.js ws: ${passed} checks passed, ${failed} checks failed`);
process.exit(failed ? 1 : 0);
