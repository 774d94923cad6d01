#!/usr/bin/env bash
# Writes the seeds of client_response_fuzz into fuzz/corpus/client_response/: a mode byte (see
# fuzz/client_response.cpp) and the answers to the requests, between the marks of fake_peer.hpp.
set -euo pipefail
export LC_ALL=C  # lengths in bytes

out="$(cd "$(dirname "$0")" && pwd)/client_response"
mkdir -p "$out"
CRLF=$'\r\n' PAUSE=$'\n#pause\n' NEXT=$'\n#next\n'
WHOLE=0 TEXT=1 PIECES=2 LIMITED=3 LIMIT_64=8 POST=16 KEEP_OPEN=32 BUFFERED_FIRST=64

seed() { { printf "\\x$(printf '%02x' "$2")"; printf '%s' "$3"; } >"$out/$1"; }
sized() {  # sized <status line> <content type> <body>
    printf -v R 'HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s' "$1" "$2" "${#3}" "$3"
}
chunk() { printf -v R '%x\r\n%s\r\n' "${#1}" "$1"; }

json='{"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]}'
sized "200 OK" application/json "$json" && ok=$R
seed sized_body $WHOLE "$ok"
seed sized_in_pieces $PIECES "${ok:0:40}$PAUSE${ok:40}"
seed post_sized $((POST | BUFFERED_FIRST | PIECES)) "$ok"

# An event stream in chunks, arriving in pieces, read as it comes.
chunk $'data: {"choices":[{"delta":{"content":"a"}}]}\n\n' && first=$R
chunk $'data: [DONE]\n\n' && done_event=$R
sse="HTTP/1.1 200 OK${CRLF}Content-Type: text/event-stream${CRLF}Transfer-Encoding: chunked${CRLF}${CRLF}"
seed event_stream $PIECES "$sse$first$PAUSE$done_event${PAUSE}0$CRLF$CRLF"
seed event_stream_buffered $((PIECES | BUFFERED_FIRST)) "$sse$first${done_event}0${CRLF}x-trailer: 1$CRLF$CRLF"
seed chunk_cut $PIECES "$sse${first}ff${CRLF}data"

# Bodies that end with the connection, in other charsets, read as text.
seed latin1_until_close $TEXT "HTTP/1.1 200 OK${CRLF}Content-Type: text/plain; charset=ISO-8859-1$CRLF$CRLF"$'caf\xe9'
seed utf16_bom $TEXT "HTTP/1.1 200 OK${CRLF}Content-Type: application/json${CRLF}Content-Length: 6$CRLF$CRLF"$'\xff\xfe{\x00}\x00'
sized "200 OK" 'text/plain; charset="windows-1252"' $'\x93quoted\x94 \x80' && seed windows_1252 $TEXT "$R"
seed invalid_utf8 $TEXT "HTTP/1.1 200 OK${CRLF}Content-Length: 4$CRLF$CRLF"$'a\xc3(b'

# Interim answers before the real one; an answer without a body.
seed interim_then_ok $WHOLE "HTTP/1.1 100 Continue$CRLF${CRLF}HTTP/1.1 103 Early Hints${CRLF}Link: </s>$CRLF$CRLF$ok"
seed no_content $WHOLE "HTTP/1.1 204 No Content${CRLF}Content-Length: 0$CRLF$CRLF"

# A limit of 64 bytes against a longer body, announced and chunked.
sized "413 Payload Too Large" application/json "$(printf 'x%.0s' {1..100})" && seed over_limit $((LIMITED | LIMIT_64)) "$R"
chunk "$(printf 'y%.0s' {1..90})" && seed over_limit_chunked $((LIMITED | LIMIT_64)) "$sse$R$done_event""0$CRLF$CRLF"

# Two exchanges on one kept connection, then a third after the server closed it.
seed kept_connection $((KEEP_OPEN | PIECES)) "$ok$NEXT$sse$first""0$CRLF$CRLF$NEXT$ok"
seed bytes_after_answer $KEEP_OPEN "${ok}HTTP/1.1 200 OK$CRLF$NEXT$ok"

# Malformed heads and bodies.
seed bad_status $WHOLE "HTTP/1.1 2x0 OK$CRLF$CRLF"
seed bad_chunk_size $PIECES "${sse}zz$CRLF"
seed double_length $WHOLE "HTTP/1.1 200 OK${CRLF}Content-Length: 2${CRLF}Content-Length: 3$CRLF${CRLF}abc"
seed closed_before_head $WHOLE ""
