// A Windows program we did not write, on the real korva.sys under Wine: Node.js for 32-bit
// Windows with the `serialport` package, used as its users use it, against the loopback plug.
//
//   node.exe port.test.js PORT HARDWARE-ID REPORT [CLASS-LOG]
//
// PORT is the port's name (COM5), HARDWARE-ID the modem's (USB\VID_xxxx&PID_xxxx), REPORT the
// file the transcript goes to (node.exe's standard output on a pipe fails under Wine), and
// CLASS-LOG the modem server's log of the class requests that reached the device (modemd
// --class-log); without it the checks at the device are left out. One line per check, its
// name in 44 columns, then its result: `ok` when the port behaved as a Windows serial port
// does, otherwise what it did, which windows/wine/compare.py accepts only when
// windows/wine/known-differences.txt lists that line with its class. Lines that begin with `#`
// are figures for the record. Every step has a time-out, and so has the whole program; the last
// line is `done` once every step ran.
'use strict';

const fs = require('fs');
const { SerialPort } = require('serialport');

const [portName, hardwareId, reportPath, classLogPath] = process.argv.slice(2);
if (!portName || !hardwareId || !reportPath) {
  process.stderr.write('usage: node port.test.js PORT HARDWARE-ID REPORT [CLASS-LOG]\n');
  process.exit(2);
}
const report = fs.openSync(reportPath, 'w');
let failures = 0;

function line(step, result) {
  fs.writeSync(report, `${step.padEnd(44)} ${result}\n`);
}
function check(step, ok, detail) {
  if (!ok) ++failures;
  line(step, ok ? `ok${detail ? `  ${detail}` : ''}` : `FAILED  ${detail}`);
}
// What the port did where a Windows serial port does otherwise: the transcript must list it.
function differs(step, detail) {
  line(step, detail);
}

// The whole program's bound: a hung request must not keep the run waiting for the stage's
// own time-out.
const watchdog = setTimeout(() => {
  line('time-out of the whole program', 'FAILED  (300 s)');
  process.exit(1);
}, 300000);

function within(ms, what, promise) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// The Node-style callbacks of SerialPort as promises.
function call(port, method, ...args) {
  return new Promise((resolve, reject) => {
    port[method](...args, (error, value) => (error ? reject(error) : resolve(value)));
  });
}

async function open(options) {
  const port = new SerialPort({ path: portName, autoOpen: false, ...options });
  await within(20000, 'open', call(port, 'open'));
  return port;
}

async function close(port) {
  await within(20000, 'close', call(port, 'close'));
}

// Collects what a port in flowing mode receives.
class Receiver {
  constructor(port) {
    this.chunks = [];
    this.length = 0;
    this.waiter = null;
    this.errors = [];
    port.on('data', (chunk) => {
      this.chunks.push(chunk);
      this.length += chunk.length;
      if (this.waiter && this.length >= this.waiter.length) this.waiter.resolve();
    });
    port.on('error', (error) => this.errors.push(error.message));
  }
  // Resolves once `length` bytes in all have come.
  until(length, ms) {
    if (this.length >= length) return Promise.resolve();
    return within(
      ms,
      `receiving ${length} bytes (${this.length} came)`,
      new Promise((resolve) => {
        this.waiter = { length, resolve };
      }),
    ).finally(() => {
      this.waiter = null;
    });
  }
  take() {
    const all = Buffer.concat(this.chunks);
    this.chunks = [];
    this.length = 0;
    return all;
  }
}

// Reads exactly `length` bytes through the package's binding, for a port that nobody else reads.
async function readExactly(port, length, ms) {
  const buffer = Buffer.alloc(length);
  let offset = 0;
  while (offset < length) {
    const { bytesRead } = await within(ms, 'read', port.port.read(buffer, offset, length - offset));
    offset += bytesRead;
  }
  return buffer;
}

// Less than one 64-byte packet: the plug sends it back in one packet, so once its first byte has
// been read the rest is in the port.
function packet(tag) {
  return Buffer.from(`${tag}:${'.'.repeat(40)}`.slice(0, 40));
}

async function step(name, body) {
  try {
    await body();
  } catch (error) {
    check(name, false, error.message);
  }
}

async function list() {
  const ports = await within(20000, 'SerialPort.list()', SerialPort.list());
  const ours = ports.find((p) => p.path === portName);
  const [, vendor, product] = /VID_([0-9A-F]{4})&PID_([0-9A-F]{4})/i.exec(hardwareId) || [];
  const detail = ours
    ? `${ours.path} vendor ${ours.vendorId} product ${ours.productId} manufacturer ${ours.manufacturer}`
    : `no ${portName} among ${ports.length} port(s)`;
  check(
    'SerialPort.list()',
    ours !== undefined &&
      String(ours.vendorId).toUpperCase() === vendor.toUpperCase() &&
      String(ours.productId).toUpperCase() === product.toUpperCase() &&
      typeof ours.manufacturer === 'string' &&
      ours.manufacturer.length > 0,
    detail,
  );
}

// Polls the lines until they read as wanted: the plug's notification after a DTR change may
// still be on its way, and the package has no event for it.
async function linesBecome(port, wanted, ms) {
  const start = Date.now();
  for (;;) {
    const lines = await within(20000, 'get', call(port, 'get'));
    if (Object.keys(wanted).every((k) => lines[k] === wanted[k]) || Date.now() - start > ms) {
      return lines;
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// The class requests the device got since `mark` (a count of lines), or null without the log.
function deviceRequests(mark = 0) {
  if (!classLogPath) return null;
  return fs.readFileSync(classLogPath, 'latin1').split('\n').filter(Boolean).slice(mark);
}

// Polls the device's log until `done(requests)` holds or `ms` passed; the requests then.
async function deviceSees(mark, done, ms) {
  const start = Date.now();
  for (;;) {
    const requests = deviceRequests(mark);
    if (done(requests) || Date.now() - start > ms) return requests;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function describeLines(lines) {
  return `cts ${lines.cts} dsr ${lines.dsr} dcd ${lines.dcd}`;
}

// 1 MiB of every byte value through the plug in writes of 5119 bytes, read back in order.
async function stream(port, receiver) {
  const total = 1024 * 1024;
  const piece = 5119;
  const data = Buffer.alloc(total);
  for (let i = 0; i < total; ++i) data[i] = (i * 7 + (i >> 8)) & 0xff;
  receiver.take();
  const started = process.hrtime.bigint();
  const writes = (async () => {
    for (let offset = 0; offset < total; offset += piece) {
      await within(20000, `write at ${offset}`, call(port, 'write', data.subarray(offset, offset + piece)));
    }
  })();
  await Promise.all([writes, receiver.until(total, 240000)]);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const back = receiver.take();
  const firstWrong = back.findIndex((byte, i) => byte !== data[i]);
  check(
    '1 MiB in writes of 5119 bytes',
    back.length === total && firstWrong < 0,
    `${back.length} bytes back${firstWrong < 0 ? ' in order' : `, first wrong at ${firstWrong}`}`,
  );
  // The figures, for the record: a comment line, which compare.py passes over.
  fs.writeSync(report, `# stream: ${back.length} bytes in ${seconds.toFixed(3)} s (${(back.length / seconds / 1024).toFixed(1)} KiB/s)\n`);
}

async function main() {
  await step('SerialPort.list()', list);

  // Session 1: settings, lines, data, the port's limits; closed with the package's read pending.
  let port;
  await step('open 57600 8N1', async () => {
    port = await open({ baudRate: 57600, dataBits: 8, parity: 'none', stopBits: 1 });
    const baud = await within(20000, 'getBaudRate', port.port.getBaudRate());
    check('open 57600 8N1', baud.baudRate === 57600, `baud ${baud.baudRate}`);
  });
  if (!port) return;
  const receiver = new Receiver(port);

  await step('update to 115200, 9600, back to 57600', async () => {
    const mark = classLogPath ? deviceRequests().length : 0;
    const seen = [];
    for (const baudRate of [115200, 9600, 57600]) {
      await within(20000, 'update', call(port, 'update', { baudRate }));
      seen.push((await within(20000, 'getBaudRate', port.port.getBaudRate())).baudRate);
    }
    check('update to 115200, 9600, back to 57600', seen.join() === '115200,9600,57600', `baud ${seen.join(', ')}`);
    if (classLogPath) {
      // The speeds are settled once the requests are answered: nothing more is on its way.
      const coding = deviceRequests(mark).filter((r) => r.startsWith('SET_LINE_CODING'));
      const rates = coding.map((r) => r.split(' ')[1]).join(', ');
      if (rates === '115200, 9600, 57600') {
        check('the speeds reach the device', true, rates);
      } else {
        differs('the speeds reach the device', coding.length ? `only ${rates}` : 'no SET_LINE_CODING sent');
      }
    }
  });

  await step('set DTR and RTS on, get the lines', async () => {
    await within(20000, 'set', call(port, 'set', { dtr: true, rts: true }));
    // The plug wires DTR to DSR and DCD; the port reports CTS as asserted.
    const lines = await linesBecome(port, { cts: true, dsr: true, dcd: true }, 10000);
    check('set DTR and RTS on, get the lines', lines.cts && lines.dsr && lines.dcd, describeLines(lines));
  });

  if (classLogPath) {
    await step('DTR off reaches the device', async () => {
      const mark = deviceRequests().length;
      await within(20000, 'set', call(port, 'set', { dtr: false, rts: true }));
      const isDtr = (r, on) => r.startsWith(`SET_CONTROL_LINE_STATE dtr ${on}`);
      // Windows holds DTR off until it is set again; a DTR that comes back does so at once.
      const requests = await deviceSees(
        mark,
        (rs) => rs.findIndex((r) => isDtr(r, 0)) >= 0 && rs.slice(rs.findIndex((r) => isDtr(r, 0))).some((r) => isDtr(r, 1)),
        5000,
      );
      const off = requests.findIndex((r) => isDtr(r, 0));
      if (off < 0) {
        check('DTR off reaches the device', false, 'no SET_CONTROL_LINE_STATE with DTR off');
      } else if (requests.slice(off).some((r) => isDtr(r, 1))) {
        differs('DTR off reaches the device', 'dropped, then raised again at once (a pulse)');
      } else {
        check('DTR off reaches the device', true, 'held off');
      }
      await within(20000, 'set', call(port, 'set', { dtr: true, rts: true }));
      const lines = await linesBecome(port, { dsr: true, dcd: true }, 10000);
      check('DTR on again, the lines back', lines.dsr && lines.dcd, describeLines(lines));
    });
  }

  await step('break on and off', async () => {
    await within(20000, 'set', call(port, 'set', { brk: true }));
    await within(20000, 'set', call(port, 'set', { brk: false, dtr: true, rts: true }));
    check('break on and off', true, '');
  });

  await step('1 MiB in writes of 5119 bytes', () => stream(port, receiver));

  await step('drain()', async () => {
    try {
      await within(20000, 'write', call(port, 'write', packet('before drain')));
      await within(20000, 'drain', call(port, 'drain'));
      check('drain()', true, '');
    } catch (error) {
      differs('drain()', `failed (${error.message})`);
    }
    await receiver.until(packet('before drain').length, 20000);
    receiver.take();
  });

  await step('close with the read pending', async () => {
    await close(port);
    check('close with the read pending', receiver.errors.length === 0, receiver.errors.join('; '));
  });

  // Session 2: nobody reads but the test, through the package's binding, so that bytes can be
  // left in the port: the first byte this session reads must be its own (not taken by the read
  // the last session left), flush() must discard what the port holds, and a write longer than
  // the port takes comes back as far as it was taken.
  await step('reopen: the first byte is this session\'s', async () => {
    const second = await open({ baudRate: 57600 });
    try {
      const left = packet('left in the port');
      await within(20000, 'write', call(second, 'write', left));
      const first = await readExactly(second, 1, 20000);
      check('reopen: the first byte is this session\'s', first[0] === left[0], `first byte ${JSON.stringify(first.toString('latin1'))}`);
      await within(20000, 'flush', call(second, 'flush'));
      const after = packet('after flush');
      await within(20000, 'write', call(second, 'write', after));
      const got = await readExactly(second, after.length, 20000);
      check('flush() discards what the port holds', got.equals(after), JSON.stringify(got.toString('latin1').slice(0, 24)));

      // Through the binding: the package's stream closes the port on a failed write (below).
      const big = Buffer.alloc(65536);
      for (let i = 0; i < big.length; ++i) big[i] = (i * 13 + 5) & 0xff;
      let outcome = 'written';
      try {
        await within(20000, 'write', second.port.write(big));
      } catch (error) {
        outcome = `failed (${error.message})`;
      }
      // What the port took comes back; a marker written after it ends the count.
      const marker = packet('after the long write');
      await within(20000, 'write', call(second, 'write', marker));
      let back = Buffer.alloc(0);
      while (back.length < marker.length || !back.subarray(back.length - marker.length).equals(marker)) {
        if (back.length > big.length + marker.length) throw new Error(`${back.length} bytes came, no marker`);
        back = Buffer.concat([back, await readExactly(second, 1, 20000)]);
      }
      back = back.subarray(0, back.length - marker.length);
      const inOrder = back.equals(big.subarray(0, back.length));
      const detail = `${outcome}; ${back.length} bytes came back${inOrder ? ' in order' : ', NOT in order'}`;
      if (outcome === 'written' && back.length === big.length && inOrder) {
        check('write 65536 bytes at once', true, detail);
      } else {
        differs('write 65536 bytes at once', detail);
      }

      // Left for the next session, which the package purges at open.
      const stale = packet('stale');
      await within(20000, 'write', call(second, 'write', stale));
      await readExactly(second, 1, 20000);
    } finally {
      await close(second);
    }
  });

  // Session 3: receives only its own bytes; a long write through the package's stream.
  await step('next session receives only its own bytes', async () => {
    const third = await open({ baudRate: 57600 });
    const got = new Receiver(third);
    const own = packet('third session');
    await within(20000, 'write', call(third, 'write', own));
    await got.until(own.length, 20000);
    const back = got.take();
    check('next session receives only its own bytes', back.subarray(0, own.length).equals(own), JSON.stringify(back.toString('latin1').slice(0, 24)));

    const closed = new Promise((resolve) => third.once('close', resolve));
    try {
      await within(20000, 'write', call(third, 'write', Buffer.alloc(65536, 0x55)));
      check('write 65536 bytes through the stream', true, 'written');
      await close(third);
    } catch (error) {
      await within(20000, 'the package\'s close', closed);
      differs('write 65536 bytes through the stream', `failed (${error.message}); the package closed the port`);
    }
  });

  // Last, as under Wine a second open that the driver refused still opens, and its close closes
  // the port under the first handle.
  await step('second open while the first is open', async () => {
    const first = await open({ baudRate: 57600 });
    let again;
    try {
      again = await open({ baudRate: 57600 });
    } catch (error) {
      check('second open while the first is open', /access/i.test(error.message), `refused (${error.message})`);
    }
    if (again) {
      differs('second open while the first is open', 'opened');
      await close(again).catch(() => {});
    }
    await close(first);
  });
}

main()
  .catch((error) => check('the program', false, error.stack))
  .finally(() => {
    line('done', `${failures} check(s) failed`);
    fs.closeSync(report);
    clearTimeout(watchdog);
    // A read the package left in a thread of its own must not keep the process alive.
    process.exit(failures === 0 ? 0 : 1);
  });
