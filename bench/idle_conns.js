// Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one GET PATH on each, then leaves
// them idle. Prints "ready=OK failed=F" once every connection has its answer (or has failed) and
// holds them until killed; on SIGTERM prints "dropped=D", the connections the server closed while
// they were idle. PROTOCOL h2 speaks HTTP/2 with prior knowledge: one session per connection,
// its one stream ended, the session left open.
//
// usage: node idle_conns.js PORT [COUNT=1000] [PATH=/health] [PROTOCOL=h1|h2]
'use strict';
const net = require('net');
const http2 = require('http2');

const port = Number(process.argv[2]);
const count = Number(process.argv[3] || 1000);
const path = process.argv[4] || '/health';
const protocol = process.argv[5] || 'h1';
const request = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n`;
const OPENING_AT_ONCE = 50;

const sockets = [];
let started = 0;
let settled = 0;
let ok = 0;
let failed = 0;
let ready = false;
let dropped = 0;

function settle(success) {
  settled++;
  if (success) ok++;
  else failed++;
  if (started < count) openOne();
  else if (settled === count) {
    ready = true;
    console.log(`ready=${ok} failed=${failed}`);
  }
}

function openOneH2() {
  started++;
  let answered = false;
  const session = http2.connect(`http://127.0.0.1:${port}`);
  session.on('error', () => {});
  session.on('close', () => {
    if (!answered) {
      answered = true;
      settle(false);
    } else if (ready) {
      dropped++;
    }
  });
  const stream = session.request({ ':method': 'GET', ':path': path });
  stream.on('error', () => {});
  stream.resume();
  stream.on('end', () => {
    if (!answered) {
      answered = true;
      settle(true);
    }
  });
  stream.end();
  sockets.push(session);
}

function openOne() {
  if (protocol === 'h2') return openOneH2();
  started++;
  let answered = false;
  const socket = net.connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  socket.on('connect', () => socket.write(request));
  socket.on('data', (data) => {
    if (!answered && data.includes('\r\n\r\n')) {
      answered = true;
      settle(true);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    if (!answered) {
      answered = true;
      settle(false);
    } else if (ready) {
      dropped++;
    }
  });
  sockets.push(socket);
}

for (let i = 0; i < Math.min(OPENING_AT_ONCE, count); i++) openOne();
const keepAlive = setInterval(() => {}, 1 << 30);
process.on('SIGTERM', () => {
  clearInterval(keepAlive);
  console.log(`dropped=${dropped}`);
  for (const s of sockets) s.destroy();
  process.exit(0);
});
