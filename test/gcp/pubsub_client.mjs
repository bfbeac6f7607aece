// @google-cloud/pubsub against the emulator named by PUBSUB_EMULATOR_HOST,
// for the C++ peer tests (cc/pubsub_emulator.h). Prints one JSON line.
//
//   node pubsub_client.mjs publish <project> <topic> '{"data_base64": "...", "attributes": {...}}'
//     -> {"id": "<message id>"}
//   node pubsub_client.mjs receive <project> <subscription> <count>
//     -> [{"id", "data_base64", "attributes", "publish_time"}], each acknowledged
import { PubSub } from '@google-cloud/pubsub';

const [cmd, project, name, arg] = process.argv.slice(2);
const pubsub = new PubSub({ projectId: project });
// A receive that never completes fails instead of holding the test.
const limitMs = 20000;

async function publish() {
  const m = JSON.parse(arg);
  const id = await pubsub.topic(name).publishMessage({
    data: Buffer.from(m.data_base64, 'base64'),
    attributes: m.attributes ?? {},
  });
  return { id };
}

async function receive() {
  const want = Number(arg);
  const sub = pubsub.subscription(name);
  const got = [];
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`received ${got.length} of ${want}`)), limitMs);
    sub.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    sub.on('message', (m) => {
      got.push({
        id: m.id,
        data_base64: m.data.toString('base64'),
        attributes: m.attributes,
        publish_time: new Date(m.publishTime.getTime()).toISOString(),
      });
      m.ack();
      if (got.length >= want) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  await sub.close();
  return got;
}

try {
  const out = cmd === 'publish' ? await publish() : cmd === 'receive' ? await receive() : null;
  if (out === null) throw new Error(`unknown command ${cmd}`);
  process.stdout.write(JSON.stringify(out) + '\n');
  await pubsub.close();
  process.exit(0);
} catch (err) {
  process.stderr.write(String(err?.stack ?? err) + '\n');
  process.exit(1);
}
