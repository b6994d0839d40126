'use strict';
// halcy-openrgb between the npm SDK client and the real service program with
// three emulated keyboards and the probe beside them, which plugs and unplugs
// keyboards and tells what each one holds and was sent. Run by run_e2e.sh,
// which sets E2E_SERVICE, E2E_HIDSIM, E2E_PROBE, E2E_HALCYCTL, E2E_OPENRGB and
// E2E_WORK.

const assert = require('assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const readline = require('readline');
const { isDeepStrictEqual: isDeepEqual } = require('util');
const { Client } = require('openrgb-sdk');

const env = process.env;
const pipe = path.join(env.E2E_WORK, 'halcy_pipe');
const probeSocket = path.join(env.E2E_WORK, 'probe');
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

async function startService() {
  // Remembered lighting in the test's directory, not the machine's.
  const serviceEnv = { ...env, HALCY_PIPE: pipe, HALCY_STATE_DIR: path.join(env.E2E_WORK, 'state'),
    HIDSIM_DEVICES: 'alto,basso,corvo', HALCY_PROBE_SOCKET: probeSocket,
    LD_PRELOAD: `${env.E2E_HIDSIM} ${env.E2E_PROBE}` };
  delete serviceEnv.JOURNAL_STREAM;
  // The probe of an earlier run left its socket behind.
  fs.rmSync(probeSocket, { force: true });
  service = spawn(env.E2E_SERVICE, [], { env: serviceEnv, stdio: ['ignore', 'ignore', 'ignore'] });
  await waitFor(() => spawnSync(env.E2E_HALCYCTL, ['--socket', pipe, 'version']).status === 0 &&
                fs.existsSync(probeSocket), 10000, 'the service and its probe');
}

// One line to the probe, its whole answer back.
function probe(line) {
  return withTimeout(new Promise((resolve, reject) => {
    const socket = net.createConnection(probeSocket);
    let answer = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(`${line}\n`));
    socket.on('data', (text) => { answer += text; });
    socket.on('end', () => resolve(answer));
    socket.on('error', reject);
  }), 5000, `the probe: ${line}`);
}

async function probeLines(line) {
  return (await probe(line)).split('\n').filter((text) => text.length > 0);
}

const bytesOf = (hex) => Buffer.from(hex, 'hex');
const rgbOf = (bytes, at) => ({ red: bytes[at], green: bytes[at + 1], blue: bytes[at + 2] });
// An LED's value is its key code (the Alto's: its key index).
const keyCodeOf = (led) => led.value;

// Where each key code sits on the keyboard (its position in the Corvo's key
// states and the Basso's tables); code 0 has no key.
const kCorvoPositions = [
  255, 5, 17, 23, 29, 35, 41, 47, 53, 59, 65, 71, 77, 83, 89, 95,
  101, 127, 128, 129, 4, 10, 16, 22, 28, 34, 40, 46, 52, 58, 64, 70,
  76, 82, 88, 94, 100, 106, 112, 118, 124, 3, 9, 15, 21, 27, 33, 39,
  45, 51, 57, 63, 69, 75, 81, 87, 93, 99, 105, 111, 117, 123, 2, 8,
  14, 20, 26, 32, 38, 44, 50, 56, 62, 68, 80, 104, 110, 116, 1, 13,
  19, 25, 31, 37, 43, 49, 55, 61, 67, 79, 91, 103, 109, 115, 122, 0,
  6, 12, 36, 60, 66, 72, 78, 84, 90, 96, 102, 114, 126, 130, 7, 81,
];
const kBassoPositions = [
  255, 45, 27, 18, 9, 14, 0, 5, 90, 95, 77, 63, 68, 54, 59, 99,
  104, 111, 120, 129, 46, 37, 28, 19, 10, 15, 1, 6, 91, 96, 81, 72,
  64, 60, 61, 105, 106, 102, 110, 128, 119, 47, 38, 29, 20, 11, 16, 2,
  92, 82, 87, 73, 65, 69, 56, 101, 103, 100, 142, 115, 133, 124, 48, 39,
  30, 21, 25, 12, 3, 93, 83, 84, 74, 66, 58, 139, 112, 130, 49, 31,
  33, 24, 22, 13, 4, 94, 85, 86, 76, 70, 135, 136, 109, 127, 121, 50,
  41, 32, 23, 88, 79, 78, 67, 140, 137, 138, 141, 132, 36, 42, 123, 51,
  117, 126, 131, 118, 57, 40,
];

// The position a key code lights: the Alto's records are by key code.
const kPositionOf = {
  Alto: (code) => code,
  Corvo: (code) => kCorvoPositions[code],
  Basso: (code) => kBassoPositions[code],
};

// The colour each key shows, by position, from the probe's state lines.
const kShownColours = {
  // A lighting record per key: bank, key index, then the record, whose two
  // colour slots are 16-bit levels at bytes 4, 6, 10 and 14, 16, 20.
  Alto(lines) {
    const shown = new Map();
    for (const line of lines) {
      const [kind, , key, hex] = line.split(' ');
      if (kind !== 'record') continue;
      const b = bytesOf(hex);
      const slot = (at) => ({ red: b.readUInt16LE(at), green: b.readUInt16LE(at + 2),
        blue: b.readUInt16LE(at + 6) });
      assert.deepEqual(slot(14), slot(4), `Alto key ${key}: both colour slots`);
      assert.equal(b[2], Number(key));
      shown.set(Number(key), slot(4));
    }
    return shown;
  },
  Corvo(lines) {
    const shown = new Map();
    for (const line of lines) {
      const [kind, position, , hex] = line.split(' ');
      if (kind === 'key') shown.set(Number(position), rgbOf(bytesOf(hex), 0));
    }
    return shown;
  },
  // The tables the last commit uploaded: three bytes a key, by position.
  Basso(lines) {
    const table = bytesOf(lines.find((line) => line.startsWith('primaryColors ')).split(' ')[1]);
    const shown = new Map();
    for (let position = 0; 3 * position < table.length; ++position) {
      shown.set(position, rgbOf(table, 3 * position));
    }
    return shown;
  },
};

// Every LED of the controller shows its colour on its key of the keyboard.
// Two Corvo key codes (54 and 111) light one key: it shows either's colour.
async function checkKeyboardShows(expected, device, colours) {
  const shown = kShownColours[expected.model](await probeLines(`state ${expected.probe}`));
  const sharers = new Map();
  device.leds.forEach((led, i) => {
    const position = kPositionOf[expected.model](keyCodeOf(led));
    sharers.set(position, [...(sharers.get(position) || []), i]);
  });
  for (const [position, leds] of sharers) {
    const names = leds.map((i) => device.leds[i].name).join(' and ');
    if (leds.length === 1) {
      assert.deepEqual(shown.get(position), colours[leds[0]], `${expected.model} ${names}`);
    } else {
      assert.ok(leds.some((i) => isDeepEqual(shown.get(position), colours[i])),
                `${expected.model} ${names} show ${JSON.stringify(shown.get(position))}`);
    }
  }
}

// The positions each message since the mark set, for the models that send
// one message a key: Alto command 40 records, Corvo frames 0x08.
async function keysSent(expected) {
  const lines = await probeLines(`received ${expected.probe}`);
  if (expected.model === 'Alto') {
    return lines.map((line) => {
      const [command, hex] = line.split(' ');
      assert.equal(command, '40', `Alto sent ${line}`);
      return bytesOf(hex)[2];
    });
  }
  return lines.map((line) => {
    const frame = bytesOf(line);
    assert.deepEqual([frame[0], frame[2], frame[3]], [0xea, 0x78, 0x08], `Corvo sent ${line}`);
    return frame[4];
  });
}

async function stopService() {
  const stopping = service;
  service = null;
  const exited = new Promise((resolve) => stopping.once('exit', resolve));
  stopping.kill('SIGTERM');
  await exited;
}

async function startBridge() {
  bridge = spawn(env.E2E_OPENRGB, ['--listen', '127.0.0.1:0', '--socket', pipe, '--verbose',
                                   '--profiles', path.join(env.E2E_WORK, 'profiles')],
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

// The matrix map's size and a few keys: row, column, name.
const kExpected = [
  { name: 'Halcy Alto', model: 'Alto', probe: 'alto', leds: 149, modes: ['Direct', 'Static'],
    matrix: [9, 24], keys: [[0, 0, 'Key: Key 0'], [1, 0, 'Key: Escape'], [3, 1, 'Key: Q'],
      [8, 23, 'Key: Key 215']] },
  { name: 'Halcy Basso', model: 'Basso', probe: 'basso', leds: 117,
    modes: ['Direct', 'Static', 'Pulse', 'Breathe', 'Glow', 'Cycle'],
    matrix: [7, 24], keys: [[1, 0, 'Key: Escape'], [3, 2, 'Key: Q'], [6, 0, 'Key: Left Control']] },
  { name: 'Halcy Corvo', model: 'Corvo', probe: 'corvo', leds: 110,
    modes: ['Direct', 'Static', 'Pulse', 'Breathe', 'Glow', 'Cycle'],
    matrix: [6, 24], keys: [[0, 0, 'Key: Escape'], [1, 1, 'Key: 1'], [3, 21, 'Key: Number Pad 6']] },
];

function checkController(device, expected) {
  assert.equal(device.name, expected.name);
  assert.equal(device.type, 5, 'a keyboard');
  assert.equal(device.leds.length, expected.leds, `${expected.name} LEDs`);
  assert.equal(device.zones.length, 1);
  assert.equal(device.zones[0].ledsCount, expected.leds);
  assert.deepEqual(device.modes.map((mode) => mode.name), expected.modes);
  assert.match(device.version, /^\d+\.\d+\.\d+$/);
  // No emulated keyboard has a USB serial: the service's stable identity.
  assert.match(device.serial, new RegExp(`^${expected.probe} path hidsim/${expected.probe}`));
  assert.match(device.location, /^HID: hidsim\//, 'the HID path as location');
  const zone = device.zones[0];
  assert.equal(zone.type, 2, 'a matrix zone');
  assert.deepEqual([zone.matrix.height, zone.matrix.width], expected.matrix, `${expected.name} map`);
  for (const [row, column, name] of expected.keys) {
    assert.equal(device.leds[zone.matrix.keys[row][column]].name, name,
                 `${expected.name} row ${row} column ${column}`);
  }
  assert.ok(device.leds.every((led) => led.name.startsWith('Key: ')));
}

async function main() {
  await startService();
  const port = await startBridge();

  const client = new Client('halcy e2e', port, '127.0.0.1');
  await client.connect(3000);
  assert.equal(client.protocolVersion, 5);
  let listUpdates = 0;
  let listUpdatedAt = 0;
  client.on('deviceListUpdated', () => { listUpdates += 1; listUpdatedAt = Date.now(); });
  // This client hands a packet without data to its event handling only while
  // one of its requests awaits an answer; a request for controller 99 is
  // never answered and keeps one waiting.
  client.getControllerData(99).catch(() => {});
  await waitFor(async () => (await withTimeout(client.getControllerCount(), 2000, 'count')) === 3,
                5000, 'three controllers');
  const devices = await withTimeout(client.getAllControllerData(), 3000, 'controller data');
  devices.forEach((device, i) => checkController(device, kExpected[i]));
  assert.equal(devices[0].vendor, 'Halcy');
  for (const [i, device] of devices.entries()) {
    const { matrix } = device.zones[0];
    const where = kExpected[i].keys.map(([row, column]) => `(${row},${column}) ${device.leds[matrix.keys[row][column]].name}`);
    console.log(`# ${device.name}: ${device.leds.length} LEDs, matrix ${matrix.height} x ${matrix.width}; ${where.join('; ')}`);
  }
  ok('controller list: names, LED counts, matrix maps with key names, modes at protocol version 5');

  for (const version of [0, 1, 3, 4]) {
    const old = new Client(`v${version}`, port, '127.0.0.1', { forceProtocolVersion: version });
    await old.connect(3000);
    assert.equal(old.protocolVersion, version);
    const data = await withTimeout(old.getAllControllerData(), 3000, `data at version ${version}`);
    data.forEach((device, i) => checkController(device, kExpected[i]));
    old.disconnect();
  }
  ok('controller data at protocol versions 0, 1, 3 and 4');

  // A colour of its own for every key, so a key lit from the wrong LED shows.
  const shownColours = [];
  for (let i = 0; i < 3; ++i) {
    const expected = kExpected[i];
    const { model, leds } = expected;
    const colours = Array.from({ length: leds }, (_, led) => ({ red: led, green: 255 - led, blue: 7 }));
    let from = bridgeLines.length;
    client.updateLeds(i, colours);
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=${leds} mode=\\S+ ok`),
                       `${model}: every key sent and accepted`);
    await checkKeyboardShows(expected, devices[i], colours);
    // Three LEDs change: only those three go to the keyboard.
    const changed = [0, 5, leds - 1];
    for (const led of changed) colours[led] = { red: 1, green: 2, blue: 3 };
    assert.equal(await probe(`mark ${expected.probe}`), 'ok\n');
    from = bridgeLines.length;
    client.updateLeds(i, colours);
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=3 mode=kept ok`),
                       `${model}: the three changed keys`);
    await checkKeyboardShows(expected, devices[i], colours);
    const positions = (leds) => leds.map((led) => kPositionOf[model](keyCodeOf(devices[i].leds[led])))
      .sort((a, b) => a - b);
    if (model === 'Basso') {
      assert.ok((await probeLines('received basso')).length > 0, 'the Basso sent its tables');
    } else {
      assert.deepEqual((await keysSent(expected)).sort((a, b) => a - b), positions(changed));
    }
    assert.equal(await probe(`mark ${expected.probe}`), 'ok\n');
    from = bridgeLines.length;
    client.updateSingleLed(i, 1, { red: 9, green: 9, blue: 9 });
    colours[1] = { red: 9, green: 9, blue: 9 };
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=1 mode=kept ok`),
                       `${model}: one LED`);
    await checkKeyboardShows(expected, devices[i], colours);
    if (model !== 'Basso') assert.deepEqual(await keysSent(expected), positions([1]));
    const device = await withTimeout(client.getControllerData(i), 2000, 'colours');
    assert.deepEqual(device.colors, colours);
    shownColours[i] = colours;
  }
  ok('updateLeds on each keyboard reaches its keys on the emulated keyboard; unchanged keys not sent');

  // A profile: saved, every keyboard changed, loaded; the keyboards show the
  // saved colours again.
  client.saveProfile('e2e evening');
  await waitFor(async () => (await withTimeout(client.getProfileList(), 2000, 'profiles'))
    .includes('e2e evening'), 3000, 'the saved profile listed');
  let from = bridgeLines.length;
  for (let i = 0; i < 3; ++i) {
    client.updateLeds(i, shownColours[i].map(() => ({ red: 200, green: 0, blue: 0 })));
  }
  for (const { model } of kExpected) {
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=\\d+ .* ok`), `${model} red`);
  }
  await checkKeyboardShows(kExpected[2], devices[2], shownColours[2].map(() => ({ red: 200, green: 0, blue: 0 })));
  from = bridgeLines.length;
  client.loadProfile('e2e evening');
  for (const { model } of kExpected) {
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=\\d+ .* ok`), `${model} loaded`);
  }
  for (let i = 0; i < 3; ++i) {
    await checkKeyboardShows(kExpected[i], devices[i], shownColours[i]);
    const device = await withTimeout(client.getControllerData(i), 2000, 'colours');
    assert.deepEqual(device.colors, shownColours[i]);
  }
  client.deleteProfile('e2e evening');
  await waitFor(async () => !(await withTimeout(client.getProfileList(), 2000, 'profiles'))
    .includes('e2e evening'), 3000, 'the profile deleted');
  ok('profile saved, keyboards changed, profile loaded: the emulated keyboards show the saved colours again');

  from = bridgeLines.length;
  await client.updateMode(2, { name: 'Static', colors: [{ red: 1, green: 2, blue: 3 }] });
  await waitForFrame(from, /frame: Corvo 0x[0-9a-f]+ keys=0 mode=applied ok/, 'the Corvo static mode');
  let corvo = await withTimeout(client.getControllerData(2), 2000, 'corvo');
  assert.equal(corvo.activeMode, 1);
  assert.deepEqual(corvo.modes[1].colors, [{ red: 1, green: 2, blue: 3 }]);
  from = bridgeLines.length;
  await client.updateMode(1, 'Pulse');
  await waitForFrame(from, /frame: Basso 0x[0-9a-f]+ keys=0 mode=applied ok/, 'the Basso effect');
  from = bridgeLines.length;
  client.setCustomMode(2);
  await waitForFrame(from, /frame: Corvo 0x[0-9a-f]+ keys=110 mode=applied ok/, 'Corvo direct again');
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

  // The list follows each change: every step raises device-list-updated and
  // leaves these controllers.
  async function listFollows(change, what, names, within) {
    const before = listUpdates;
    const started = Date.now();
    await change();
    await waitFor(() => listUpdates > before, 10000, `device-list-updated (${what})`);
    if (within) {
      const took = listUpdatedAt - started;
      console.log(`# ${what}: device-list-updated ${took} ms after the change`);
      assert.ok(took <= within, `${what}: device-list-updated after ${took} ms`);
    }
    await waitFor(async () => (await withTimeout(client.getControllerCount(), 2000, 'count')) ===
                  names.length, 5000, `${names.length} controllers (${what})`);
    const data = await withTimeout(client.getAllControllerData(), 3000, 'controller data');
    assert.deepEqual(data.map((device) => device.name), names, what);
    return data;
  }
  const allNames = kExpected.map((e) => e.name);
  // One LED of a model's controller as listed now, seen on its keyboard.
  async function singleLedReaches(model, data, colour) {
    const expected = kExpected.find((e) => e.model === model);
    const i = data.findIndex((device) => device.name === expected.name);
    checkController(data[i], expected);
    const from = bridgeLines.length;
    client.updateSingleLed(i, 2, colour);
    await waitForFrame(from, new RegExp(`frame: ${model} 0x[0-9a-f]+ keys=\\d+ .* ok`),
                       `${model}: one LED after the change`);
    const shown = kShownColours[model](await probeLines(`state ${expected.probe}`));
    assert.deepEqual(shown.get(kPositionOf[model](keyCodeOf(data[i].leds[2]))), colour, model);
  }

  // The Basso unplugged and plugged back while the service and halcy-openrgb
  // keep running; the hot-plug reaches them as it would from udev. The
  // service lists the keyboard that came back last.
  const bassoBefore = devices.find((device) => device.name === 'Halcy Basso');
  await listFollows(async () => assert.equal(await probe('unplug basso'), 'ok\n'),
                    'the Basso unplugged', ['Halcy Alto', 'Halcy Corvo'], 100);
  const replugged = await listFollows(async () => assert.equal(await probe('plug basso'), 'ok\n'),
                                      'the Basso plugged back',
                                      ['Halcy Alto', 'Halcy Corvo', 'Halcy Basso'], 100);
  await singleLedReaches('Basso', replugged, { red: 4, green: 5, blue: 6 });
  const bassoAfter = replugged.find((device) => device.name === 'Halcy Basso');
  assert.equal(bassoAfter.serial, bassoBefore.serial, 'the serial survives the re-plug');
  assert.equal(bassoAfter.location, bassoBefore.location, 'the location survives the re-plug');
  console.log(`# Basso before and after the re-plug: serial "${bassoAfter.serial}", location "${bassoAfter.location}"`);
  ok('a keyboard unplugged and plugged back raises device-list-updated within 100 ms each time, keeps its serial and location; the new one is driven');

  // The service restarted: halcy-openrgb reconnects and drives the new keyboards.
  await listFollows(stopService, 'the service stopped', []);
  const restarted = await listFollows(startService, 'the service started again', allNames);
  await singleLedReaches('Corvo', restarted, { red: 10, green: 20, blue: 30 });
  ok('a restarted service is reconnected to and followed');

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
