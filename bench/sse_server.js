// A paced event-stream upstream: every request is answered with EVENTS server-sent events in the
// shape of streamed chat-completion chunks and a final "data: [DONE]". The first event goes out
// with the response head at once; the others follow PAUSE_MS apart. So a relay's time to first
// event can be compared with the stream's own.
//
// usage: node sse_server.js PORT [EVENTS=50] [PAUSE_MS=2]
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const events = Number(process.argv[3] || 50);
const pauseMs = Number(process.argv[4] || 2);

const chunk = (i) =>
  `data: {"id":"chatcmpl-paced","object":"chat.completion.chunk","created":1700000000,` +
  `"model":"bench-upstream","choices":[{"index":0,"delta":{"content":"token ${i} "},` +
  `"finish_reason":null}]}\n\n`;

const server = http.createServer({ noDelay: true }, (req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    let sent = 0;
    const send = () => {
      if (res.destroyed) return;
      res.write(chunk(sent++));
      if (sent < events) setTimeout(send, pauseMs);
      else res.end('data: [DONE]\n\n');
    };
    send();
  });
});
server.keepAliveTimeout = 120000;
server.headersTimeout = 130000;
server.on('error', (err) => {
  console.error(`sse_server: ${err.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
