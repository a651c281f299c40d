'use strict';
// The reference host (examples/host): its datagram codec and configuration checks, and a run
// on loopback where a simulated gateway fleet reports two tags from known places, with bad
// datagrams mixed in, and the positions that come out are checked.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const frame = require('../../examples/host/frame');
const { check } = require('../../examples/host/config');
const { loadSimAddon, addonPath } = require('../../tools/sim/lib/native');

describe('datagram codec', () => {
  const report = Buffer.alloc(1026, 7);
  const good = frame.encode({ tag: 'c3:00:00:0a:1b:2c', report, motion: [1, -2, 64] });

  test('a datagram decodes to its tag, motion reading and report bytes', () => {
    for (const [motion, bytes] of [[undefined, 1024], [[0, 0, 64], 1026], [[-32768, 32767, 5], 1024]]) {
      const r = Buffer.alloc(bytes);
      for (let i = 0; i < bytes; i++) r[i] = (i * 31) & 0xff;
      const d = frame.decode(frame.encode({ tag: 'tag-é', report: r, motion }));
      assert.equal(d.error, undefined);
      assert.equal(d.tag, 'tag-é');
      assert.deepEqual(d.motion, motion);
      assert.ok(d.report instanceof ArrayBuffer);
      assert.deepEqual(Buffer.from(d.report), r);
    }
  });

  const corrupt = (edit) => {
    const b = Buffer.from(good);
    edit(b);
    return b;
  };
  const cases = [
    ['empty', Buffer.alloc(0), 'short'],
    ['header only', good.subarray(0, 30), 'short'],
    ['report cut short', good.subarray(0, good.length - 3), 'short'],
    ['one byte too many', Buffer.concat([good, Buffer.alloc(1)]), 'oversized'],
    ['a jumbo datagram', Buffer.alloc(65000), 'oversized'],
    ['wrong magic', corrupt((b) => { b[0] = 0x58; }), 'malformed'],
    ['unknown version', corrupt((b) => { b[2] = 2; }), 'malformed'],
    ['unknown flag', corrupt((b) => { b[3] = 0x81; }), 'malformed'],
    ['empty tag identifier', corrupt((b) => { b[4] = 0; }), 'malformed'],
    ['tag identifier longer than 64', corrupt((b) => { b[4] = 65; }), 'malformed'],
    ['identifier that is not UTF-8', corrupt((b) => { b[5] = 0xff; }), 'malformed'],
    ['report of 1025 bytes',
     Buffer.concat([frame.encode({ tag: 't', report: Buffer.alloc(1024) }), Buffer.alloc(1)]),
     'malformed'],
  ];
  for (const [name, bytes, error] of cases) {
    test(`refuses ${name} as ${error}`, () => {
      assert.deepEqual(frame.decode(bytes), { error });
    });
  }
});

describe('host configuration', () => {
  const gw = (over = {}) => ({ address: '127.0.0.1', port: 4000, mac: 'gw-1', mapId: 'f1',
                              x: 0, y: 0, z: 3, ...over });
  test('fills in defaults', () => {
    const c = check({ gateways: [gw()] });
    assert.deepEqual(c.udp, { address: '127.0.0.1', port: 5600 });
    assert.equal(c.gateways[0].type, 'aoa');
    assert.equal(c.gateways[0].kind, 'circular');
    assert.equal(check({ gateways: [gw({ modelName: 'RV-TERN-X' })] }).gateways[0].kind, 'planar');
  });
  const bad = [
    [{}, /^gateways: a non-empty array/],
    [{ gateways: [gw({ port: 0 })] }, /^gateways\[0\]\.port/],
    [{ gateways: [gw({ address: 'gateway.local' })] }, /^gateways\[0\]\.address/],
    [{ gateways: [gw({ x: '1' })] }, /^gateways\[0\]\.x: a number/],
    [{ gateways: [gw(), gw({ mac: 'gw-2' })] }, /already sends from 127\.0\.0\.1:4000/],
    [{ gateways: [gw(), gw({ port: 4001 })] }, /"gw-1" is used twice/],
    [{ gateways: [gw()], zones: [{ id: 'z', mapId: 'f1', points: [[0, 0]] }] },
     /^zones\[0\]\.points\[0\]/],
    [{ gateways: [gw()], tags: { t1: { height: 1 } } }, /height and params are given together/],
    [{ gateways: [gw()], listen: { http: { port: 70000 } } }, /^listen\.http\.port/],
  ];
  for (const [raw, message] of bad) {
    test(`refuses ${JSON.stringify(raw).slice(0, 70)}`, () => {
      assert.throws(() => check(raw), { name: 'ConfigError', message });
    });
  }
});

// Direction (degrees) from a ceiling gateway with zero orientation to a tag, as the estimators
// report it: theta the azimuth from +x towards +y, phi the angle from the vertical.
function direction(g, t, height) {
  const dx = t.x - g.x;
  const dy = t.y - g.y;
  const theta = ((Math.atan2(dy, dx) * 180) / Math.PI + 360) % 360;
  const phi = (Math.atan2(Math.hypot(dx, dy), g.z - height) * 180) / Math.PI;
  return { theta, phi };
}

function bindSocket() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => resolve(s));
  });
}

function send(socket, port, bytes) {
  return new Promise((resolve, reject) => {
    socket.send(bytes, port, '127.0.0.1', (e) => (e ? reject(e) : resolve()));
  });
}

async function getJson(port, pathname) {
  const res = await fetch(`http://127.0.0.1:${port}${pathname}`);
  return { status: res.status, body: await res.json() };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The reports come from the project's generator through the simulator's hooks (the tools
// variant of the add-on); the host itself runs the regular add-on.
const sim = fs.existsSync(addonPath()) ? loadSimAddon() : null;
const ready = sim !== null && typeof sim.Algorithm.prototype.calcAoaAsync === 'function' &&
              typeof sim.Algorithm.prototype.locate === 'function';

describe('host on loopback', { skip: ready ? false : 'needs calcAoaAsync, locate and the simulation add-on' }, () => {
  test('locates two tags reported by a gateway fleet and survives bad datagrams', async (t) => {
    const height = 1;
    // Four ceiling gateways 3 m above the tags; every tag is seen between 35 and 50 degrees
    // from the vertical, where the estimators report the angle as it is.
    const site = [[0, 0], [4, 0], [0, 4], [4, 4]].map(([x, y], i) => ({
      mac: `gw-${i + 1}`, mapId: 'floor-1', x, y, z: 4,
    }));
    const tags = [{ id: 'tag-a', x: 1.5, y: 2.2 }, { id: 'tag-b', x: 2.2, y: 1.6 }];
    const rounds = 12;

    const fleet = await Promise.all(site.map(() => bindSocket()));
    const stranger = await bindSocket();
    t.after(() => { for (const s of [...fleet, stranger]) s.close(); });

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-host-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const configFile = path.join(dir, 'site.json');
    fs.writeFileSync(configFile, JSON.stringify({
      listen: { udp: { address: '127.0.0.1', port: 0 }, http: { address: '127.0.0.1', port: 0 } },
      beaconHeight: height,
      workers: 2,
      defaultRateHz: 10,
      gateways: site.map((g, i) => ({ ...g, address: '127.0.0.1', port: fleet[i].address().port,
                                      type: 'aoa', modelName: '' })),
    }));

    // Every report from the tag's true direction, each with its own seed and a little noise.
    const reports = [];
    for (let r = 0; r < rounds; r++) {
      for (const [ti, tag] of tags.entries()) {
        for (const [gi, g] of site.entries()) {
          const { theta, phi } = direction(g, tag, height);
          assert.ok(phi > 8 && phi < 50, `${tag.id} seen from ${g.mac} at ${phi} degrees`);
          const report = sim.simulation.makeReport('circular', {
            paths: [{ theta, phi, amplitude: 1 }], amplitude: 1000, noise: 5,
            phaseStepDeg: -22.5, seed: 1000 * r + 10 * ti + gi,
          });
          reports.push(Buffer.from(report));
        }
      }
    }

    const host = spawn(process.execPath, [path.join(root, 'examples', 'host', 'server.js'),
                                          configFile, '--exit-after', '60'],
                       { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    host.stderr.on('data', (b) => { stderr += b; });
    const exited = new Promise((resolve) => host.once('exit', (code) => resolve(code)));
    t.after(() => { if (host.exitCode === null) host.kill('SIGKILL'); });
    const records = [];
    let listening;
    const bound = new Promise((resolve) => { listening = resolve; });
    readline.createInterface({ input: host.stdout }).on('line', (line) => {
      if (!line.startsWith('{')) return;  // the engine's own diagnostic lines
      const rec = JSON.parse(line);
      records.push(rec);
      if (rec.type === 'listening') listening(rec);
    });
    const { udp, http } = await Promise.race([
      bound,
      exited.then((code) => { throw new Error(`host exited (${code}): ${stderr}`); }),
    ]);

    let sent = 0;
    let next = 0;
    for (let r = 0; r < rounds; r++) {
      for (const tag of tags) {
        for (const [gi] of site.entries()) {
          await send(fleet[gi], udp.port, frame.encode({ tag: tag.id, report: reports[next++] }));
          sent++;
        }
      }
      if (r === rounds / 2) {
        // Bad datagrams between two rounds: none of them may stop the host.
        const good = frame.encode({ tag: 'tag-a', report: reports[0] });
        await send(fleet[0], udp.port, good.subarray(0, 600));
        await send(fleet[1], udp.port, Buffer.alloc(4000, 1));
        await send(fleet[2], udp.port, Buffer.concat([Buffer.from('XX'), good.subarray(2)]));
        await send(stranger, udp.port, good);
        sent += 4;
      }
      await sleep(40);
    }

    let stats;
    for (let i = 0; i < 200; i++) {
      stats = (await getJson(http.port, '/stats')).body;
      if (stats.received === sent && stats.pending === 0 && stats.backlog === 0) break;
      await sleep(25);
    }
    assert.equal(stats.received, sent, JSON.stringify(stats));
    assert.deepEqual(stats.dropped, { short: 1, oversized: 1, malformed: 1, unknownSender: 1,
                                      backlog: 0 });
    assert.equal(stats.errors, 0);
    assert.equal(stats.estimated, rounds * tags.length * site.length, JSON.stringify(stats));
    assert.ok(stats.located > 0, JSON.stringify(stats));

    const { body: positions } = await getJson(http.port, '/positions');
    assert.deepEqual(Object.keys(positions).sort(), tags.map((x) => x.id));
    for (const tag of tags) {
      const p = positions[tag.id];
      assert.equal(p.mapId, 'floor-1');
      const miss = Math.hypot(p.x - tag.x, p.y - tag.y);
      assert.ok(miss < 0.25, `${tag.id} at (${p.x}, ${p.y}), ${miss.toFixed(2)} m from the truth`);
      const one = await getJson(http.port, `/positions/${encodeURIComponent(tag.id)}`);
      assert.deepEqual(one.body, p);
    }
    assert.equal((await getJson(http.port, '/positions/nobody')).status, 404);

    host.kill('SIGTERM');
    assert.equal(await exited, 0, stderr);
    const emitted = records.filter((r) => r.type === 'position');
    assert.equal(emitted.length, stats.located);
    for (const p of emitted) assert.ok(Number.isFinite(p.x) && Number.isFinite(p.y));
    const last = records[records.length - 1];
    assert.equal(last.type, 'stopped');
    assert.equal(last.stats.received, sent);
  });
});
