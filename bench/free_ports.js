// Prints COUNT distinct free TCP ports of 127.0.0.1, one a line. All are held open together before
// any is released, so no port is printed twice.
'use strict';
const net = require('net');

const count = Number(process.argv[2] || 1);
const servers = [];
let pending = count;
for (let i = 0; i < count; i++) {
  const server = net.createServer();
  server.on('error', (err) => {
    console.error(`free_ports: ${err.message}`);
    process.exit(1);
  });
  server.listen(0, '127.0.0.1', () => {
    if (--pending > 0) return;
    for (const s of servers) console.log(s.address().port);
    for (const s of servers) s.close();
  });
  servers.push(server);
}
