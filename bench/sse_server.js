// A paced event-stream upstream: every request is answered with EVENTS server-sent events in the
// shape of streamed chat-completion chunks and a final "data: [DONE]"; a path ending in /messages
// gets the Messages API's events instead (message_start, a text block of deltas, message_stop).
// The first event goes out with the response head at once; the others follow PAUSE_MS apart. So a
// relay's time to first event can be compared with the stream's own.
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

const anthropicEvent = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
// The Messages stream of one text block: six framing events around EVENTS - 6 deltas.
const messagesEvents = () => {
  const out = [
    anthropicEvent('message_start', {
      message: {
        id: 'msg_paced', type: 'message', role: 'assistant', model: 'bench-upstream', content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 100, output_tokens: 1 },
      },
    }),
    anthropicEvent('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    anthropicEvent('ping', {}),
  ];
  for (let i = 0; i < Math.max(1, events - 6); i++) {
    out.push(anthropicEvent('content_block_delta', { index: 0, delta: { type: 'text_delta', text: `token ${i} ` } }));
  }
  out.push(anthropicEvent('content_block_stop', { index: 0 }));
  out.push(anthropicEvent('message_delta', {
    delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: events },
  }));
  out.push(anthropicEvent('message_stop', {}));
  return out;
};
const chatEvents = () => [...Array.from({ length: events }, (_, i) => chunk(i)), 'data: [DONE]\n\n'];

const server = http.createServer({ noDelay: true }, (req, res) => {
  req.resume();
  req.on('end', () => {
    const stream = req.url.split('?')[0].endsWith('/messages') ? messagesEvents() : chatEvents();
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    let sent = 0;
    const send = () => {
      if (res.destroyed) return;
      res.write(stream[sent++]);
      // The closing event goes out with the one before it.
      if (sent < stream.length - 1) setTimeout(send, pauseMs);
      else res.end(stream[sent]);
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
