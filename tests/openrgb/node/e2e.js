'use strict';
// halcy-openrgb between the npm SDK client and the real service program with
// three emulated keyboards. Run by run_e2e.sh, which sets E2E_SERVICE,
// E2E_HIDSIM, E2E_HALCYCTL, E2E_OPENRGB and E2E_WORK.

const assert = require('assert/strict');
const { spawn, spawnSync } = require('child_process');
const net = require('net');
const path = require('path');
const readline = require('readline');
const { Client } = require('openrgb-sdk');

const env = process.env;
const pipe = path.join(env.E2E_WORK, 'halcy_pipe');
const bridgeLines = [];
let service = null;
let bridge = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(predicate, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    sleep(ms).then(() => { throw new Error(`no answer within ${ms} ms: ${what}`); }),
  ]);
}

function ok(text) {
  console.log(`ok - ${text}`);
}

async function startService(devices) {
  // Remembered lighting in the test's directory, not the machine's.
  const serviceEnv = { ...env, HALCY_PIPE: pipe, HALCY_STATE_DIR: path.join(env.E2E_WORK, 'state'),
    HIDSIM_DEVICES: devices, LD_PRELOAD: env.E2E_HIDSIM };
  delete serviceEnv.JOURNAL_STREAM;
  service = spawn(env.E2E_SERVICE, [], { env: serviceEnv, stdio: ['ignore', 'ignore', 'ignore'] });
  await waitFor(() => spawnSync(env.E2E_HALCYCTL, ['--socket', pipe, 'version']).status === 0,
                10000, `the service with ${devices}`);
}

async function stopService() {
  const stopping = service;
  service = null;
  const exited = new Promise((resolve) => stopping.once('exit', resolve));
  stopping.kill('SIGTERM');
  await exited;
}

async function startBridge() {
  bridge = spawn(env.E2E_OPENRGB, ['--listen', '127.0.0.1:0', '--socket', pipe, '--verbose'],
                 { stdio: ['ignore', 'ignore', 'pipe'] });
  readline.createInterface({ input: bridge.stderr }).on('line', (line) => bridgeLines.push(line));
  let port = 0;
  await waitFor(() => {
    for (const line of bridgeLines) {
      const match = /listening on 127\.0\.0\.1:(\d+),/.exec(line);
      if (match) port = Number(match[1]);
    }
    return port !== 0;
  }, 5000, 'halcy-openrgb to listen');
  return port;
}

// The index of the first frame line from `from` on that matches.
async function waitForFrame(from, pattern, what) {
  let found = -1;
  await waitFor(() => {
    found = bridgeLines.findIndex((line, i) => i >= from && pattern.test(line));
    return found >= 0;
  }, 10000, what);
  return found;
}

const kExpected = [
  { name: 'Halcy Alto', model: 'Alto', leds: 138, modes: ['Direct', 'Static'] },
  { name: 'Halcy Basso', model: 'Basso', leds: 117,
    modes: ['Direct', 'Static', 'Effect 4', 'Effect 6', 'Effect 8', 'Effect 12'] },
  { name: 'Halcy Corvo', model: 'Corvo', leds: 111,
    modes: ['Direct', 'Static', 'Effect 4', 'Effect 6', 'Effect 8', 'Effect 12'] },
];

function checkController(device, expected) {
  assert.equal(device.name, expected.name);
  assert.equal(device.type, 5, 'a keyboard');
  assert.equal(device.leds.length, expected.leds, `${expected.name} LEDs`);
  assert.equal(device.zones.length, 1);
  assert.equal(device.zones[0].ledsCount, expected.leds);
  assert.deepEqual(device.modes.map((mode) => mode.name), expected.modes);
  assert.match(device.version, /^\d+\.\d+\.\d+$/);
  assert.match(device.serial, /^0x[0-9a-f]{8}$/);
  assert.ok(device.location.length > 0, 'the HID path as location');
  assert.match(device.leds[device.leds.length - 1].name, /^Key \d+$/);
}

async function main() {
  await startService('alto,basso,corvo');
  const port = await startBridge();

  const client = new Client('halcy e2e', port, '127.0.0.1');
  await client.connect(3000);
  assert.equal(client.protocolVersion, 5);
  let listUpdates = 0;
  client.on('deviceListUpdated', () => { listUpdates += 1; });
  // This client hands a packet without data to its event handling only while
  // one of its requests awaits an answer; a request for controller 99 is
  // never answered and keeps one waiting.
  client.getControllerData(99).catch(() => {});
  await waitFor(async () => (await withTimeout(client.getControllerCount(), 2000, 'count')) === 3,
                5000, 'three controllers');
  const devices = await withTimeout(client.getAllControllerData(), 3000, 'controller data');
  devices.forEach((device, i) => checkController(device, kExpected[i]));
  assert.equal(devices[0].vendor, 'Halcy');
  ok('controller list: names, LED counts, modes at protocol version 5');

  for (const version of [0, 1, 3, 4]) {
    const old = new Client(`v${version}`, port, '127.0.0.1', { forceProtocolVersion: version });
    await old.connect(3000);
    assert.equal(old.protocolVersion, version);
    const data = await withTimeout(old.getAllControllerData(), 3000, `data at version ${version}`);
    data.forEach((device, i) => checkController(device, kExpected[i]));
    old.disconnect();
  }
  ok('controller data at protocol versions 0, 1, 3 and 4');

  for (let i = 0; i < 3; ++i) {
    const { model, leds } = kExpected[i];
    const colours = Array.from({ length: leds }, (_, led) => ({ red: led, green: 255 - led, blue: 7 }));
    let from = bridgeLines.length;
    client.updateLeds(i, colours);
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=${leds} mode=\\S+ ok`),
                       `${model}: every key sent and accepted`);
    // Three LEDs change: only those three go to the keyboard.
    colours[0] = colours[5] = colours[leds - 1] = { red: 1, green: 2, blue: 3 };
    from = bridgeLines.length;
    client.updateLeds(i, colours);
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=3 mode=kept ok`),
                       `${model}: the three changed keys`);
    from = bridgeLines.length;
    client.updateSingleLed(i, 1, { red: 9, green: 9, blue: 9 });
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=1 mode=kept ok`),
                       `${model}: one LED`);
    const device = await withTimeout(client.getControllerData(i), 2000, 'colours');
    assert.deepEqual(device.colors[1], { red: 9, green: 9, blue: 9 });
    assert.deepEqual(device.colors[5], { red: 1, green: 2, blue: 3 });
  }
  ok('updateLeds on each keyboard accepted by the service; unchanged keys not sent');

  let from = bridgeLines.length;
  await client.updateMode(2, { name: 'Static', colors: [{ red: 1, green: 2, blue: 3 }] });
  await waitForFrame(from, /frame: Corvo 0x[0-9a-f]+ keys=0 mode=applied ok/, 'the Corvo static mode');
  let corvo = await withTimeout(client.getControllerData(2), 2000, 'corvo');
  assert.equal(corvo.activeMode, 1);
  assert.deepEqual(corvo.modes[1].colors, [{ red: 1, green: 2, blue: 3 }]);
  from = bridgeLines.length;
  await client.updateMode(1, 'Effect 4');
  await waitForFrame(from, /frame: Basso 0x[0-9a-f]+ keys=0 mode=applied ok/, 'the Basso effect');
  from = bridgeLines.length;
  client.setCustomMode(2);
  await waitForFrame(from, /frame: Corvo 0x[0-9a-f]+ keys=111 mode=applied ok/, 'Corvo direct again');
  corvo = await withTimeout(client.getControllerData(2), 2000, 'corvo');
  assert.equal(corvo.activeMode, 0);
  ok('mode changes: static colour, an effect, back to direct');

  // A peer that is no SDK client is closed; the client is still served.
  const stranger = net.connect(port, '127.0.0.1');
  const strangerClosed = new Promise((resolve) => stranger.once('close', resolve));
  stranger.on('error', () => {});
  stranger.write('GET / HTTP/1.1\r\n\r\n');
  await withTimeout(strangerClosed, 3000, 'the stranger closed');
  assert.equal(await withTimeout(client.getControllerCount(), 2000, 'count'), 3);
  ok('a peer sending no SDK packets is closed, the others stay');

  // The keyboard list follows the service: the Basso goes away and comes back
  // (the emulated keyboards are fixed for one service run, so each step
  // restarts the service with another set).
  const steps = [
    { devices: null, names: [] },
    { devices: 'alto,corvo', names: ['Halcy Alto', 'Halcy Corvo'] },
    { devices: null, names: [] },
    { devices: 'alto,basso,corvo', names: kExpected.map((e) => e.name) },
  ];
  for (const step of steps) {
    const before = listUpdates;
    if (step.devices === null) await stopService(); else await startService(step.devices);
    await waitFor(() => listUpdates > before, 10000, `device-list-updated (${step.devices})`);
    await waitFor(async () => (await withTimeout(client.getControllerCount(), 2000, 'count')) ===
                  step.names.length, 5000, `${step.names.length} controllers`);
    const data = await withTimeout(client.getAllControllerData(), 3000, 'controller data');
    assert.deepEqual(data.map((device) => device.name), step.names);
  }
  ok('a keyboard gone and back raises device-list-updated each time; the service restarts are followed');

  client.disconnect();
  const bridgeExit = new Promise((resolve) => bridge.once('exit', (code) => resolve(code)));
  bridge.kill('SIGTERM');
  assert.equal(await withTimeout(bridgeExit, 3000, 'halcy-openrgb to stop'), 0);
  bridge = null;
  ok('halcy-openrgb stops on SIGTERM with status 0');
}

main().then(() => {
  if (service) return stopService();
  return undefined;
}).catch(async (error) => {
  console.error(`not ok - ${error.stack || error}`);
  console.error('halcy-openrgb said:\n' + bridgeLines.slice(-40).join('\n'));
  process.exitCode = 1;
}).finally(() => {
  if (bridge) bridge.kill('SIGKILL');
  if (service) service.kill('SIGKILL');
});
