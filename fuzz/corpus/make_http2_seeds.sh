#!/usr/bin/env bash
# Writes the seeds of http2_connection_fuzz into fuzz/corpus/http2_connection/.
# A seed is the harness's settings byte (fuzz/connection_harness.hpp: 80 half-closes once the
# server is at rest), a mode byte (fuzz/http2_connection.cpp: 01 sends the client preface first),
# then HTTP/2 frames, and after them what the upstream and the local model answer, between the
# harness's marks. Header blocks use
# HPACK literals without indexing and without Huffman coding, plus a few static-table entries.
set -euo pipefail

out="$(cd "$(dirname "$0")" && pwd)/http2_connection"
mkdir -p "$out"

# Everything is built as hex text and turned into bytes at the end.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

# An HPACK integer with a 7-bit prefix (string lengths, H bit clear).
length() {
    local n=$1
    if ((n < 127)); then
        printf '%02x' "$n"
        return
    fi
    printf '7f'
    n=$((n - 127))
    while ((n >= 128)); do
        printf '%02x' $(((n % 128) | 128))
        n=$((n / 128))
    done
    printf '%02x' "$n"
}

# A literal header field without indexing, new name.
field() { printf '00%s%s%s%s' "$(length ${#1})" "$(hex "$1")" "$(length ${#2})" "$(hex "$2")"; }

# frame <type> <flags> <stream> <payload hex>
frame() { printf '%06x%02x%02x%08x%s' $((${#4} / 2)) "$1" "$2" "$3" "$4"; }

DATA=0 HEADERS=1 RST_STREAM=3 SETTINGS=4 PING=6 GOAWAY=7 WINDOW_UPDATE=8 CONTINUATION=9
END_STREAM=1 ACK=1 END_HEADERS=4

request() {  # request <method> <path> [name value]...
    local block
    block="$(field :method "$1")$(field :scheme http)$(field :path "$2")$(field :authority localhost)"
    shift 2
    while (($# >= 2)); do
        block+="$(field "$1" "$2")"
        shift 2
    done
    printf '%s' "$block"
}

write_seed() {  # write_seed <name> <settings byte hex> <mode byte hex> <frames and answers hex>
    printf '%b' "$(printf '%s%s%s' "$2" "$3" "$4" | sed 's/../\\x&/g')" >"$out/$1"
}

settings=$(frame $SETTINGS 0 0 "")
settings_ack=$(frame $SETTINGS $ACK 0 "")
json='{"model":"m","messages":[{"role":"user","content":"list the files"}]}'
json_type=(content-type application/json)

write_seed get_health 80 01 \
    "$settings$(frame $HEADERS $((END_STREAM | END_HEADERS)) 1 "$(request GET /health)")"

write_seed chat_completion 80 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA $END_STREAM 1 "$(hex "$json")")"

# A streamed completion routed to the upstream, which refuses the connection.
remote='{"model":"m","stream":true,"messages":[{"role":"user","content":"refactor the design"}]}'
write_seed chat_stream_remote 80 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA 0 1 "$(hex "${remote:0:20}")")$(frame $DATA $END_STREAM 1 "$(hex "${remote:20}")")"

# Static-table entries: 0x82 :method GET, 0x86 :scheme http, 0x84 :path /, then HEAD and a
# preflight on streams 3 and 5, a settings ACK, a ping and a window update on the connection.
write_seed several_streams 80 01 \
    "$settings$settings_ack$(frame $HEADERS $((END_STREAM | END_HEADERS)) 1 "828684$(field :authority x)")$(
        frame $HEADERS $((END_STREAM | END_HEADERS)) 3 "$(request HEAD /v1/models)")$(
        frame $HEADERS $((END_STREAM | END_HEADERS)) 5 "$(request OPTIONS /v1/chat/completions \
            origin http://example.test access-control-request-method POST)")$(
        frame $PING 0 0 0102030405060708)$(frame $WINDOW_UPDATE 0 0 00010000)"

# A request whose body never ends, reset by the client, next to one that completes.
write_seed reset_stream 80 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA 0 1 "$(hex '{"model":')")$(frame $RST_STREAM 0 1 00000008)$(
        frame $HEADERS $((END_STREAM | END_HEADERS)) 3 "$(request GET /stats)")"

# The client leaves at once, with a request still open.
write_seed unfinished_request 00 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA 0 1 "$(hex '{"model":"m",')")"

# The preface is part of the input itself (mode without bit 0); a header block split over a
# CONTINUATION frame; a GOAWAY from the client.
block=$(request GET /v1/models accept application/json)
half=$((${#block} / 4 * 2))
write_seed continuation_goaway 80 00 \
    "$(hex 'PRI * HTTP/2.0')0d0a0d0a$(hex SM)0d0a0d0a$settings$(
        frame $HEADERS $END_STREAM 1 "${block:0:half}")$(frame $CONTINUATION $END_HEADERS 1 "${block:half}")$(
        frame $GOAWAY 0 0 0000000000000000)"

# A header list over the limit (answered 431) and then a well-formed request.
write_seed oversized_headers 80 01 \
    "$settings$(frame $HEADERS $((END_STREAM | END_HEADERS)) 1 "$(request GET /health x-big "$(printf 'a%.0s' {1..3000})")")$(
        frame $HEADERS $((END_STREAM | END_HEADERS)) 3 "$(request GET /health)")"

# Streams opened and reset faster than a legitimate client would.
burst=""
for ((id = 1; id <= 421; id += 2)); do
    burst+="$(frame $HEADERS $((END_STREAM | END_HEADERS)) $id "828684$(field :authority x)")$(frame $RST_STREAM 0 $id 00000008)"
done
write_seed rapid_reset 80 01 "$settings$burst"

# What the upstream and the local model answer, in the harness's layout (as hex).
CRLF=$'\r\n'
upstream_mark=$(hex $'\n#upstream\n') llm_mark=$(hex $'\n#llm\n') pause_mark=$(hex $'\n#pause\n')
sse="HTTP/1.1 200 OK${CRLF}Content-Type: text/event-stream${CRLF}Transfer-Encoding: chunked${CRLF}${CRLF}"
event=$'data: {"choices":[{"index":0,"delta":{"content":"ok"}}]}\n\n'
printf -v event_chunk '%x\r\n%s\r\n' ${#event} "$event"
classified='{"choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\",\"confidence\":0.95}"}}]}'
classified_answer="HTTP/1.1 200 OK${CRLF}Content-Type: application/json${CRLF}Content-Length: ${#classified}${CRLF}${CRLF}$classified"

# A streamed completion relayed from the upstream's event stream, arriving in two pieces.
write_seed chat_stream_answered 80 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA $END_STREAM 1 "$(hex "$remote")")$upstream_mark$(hex "$sse$event_chunk")$pause_mark$(hex "0$CRLF$CRLF")"

# Streams pre-processed, classified by the local model and answered by it (settings 06 | 80).
shell_stream='{"model":"m","stream":true,"messages":[{"role":"user","content":"list the files"}]}'
write_seed local_model_stream 86 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA $END_STREAM 1 "$(hex "$shell_stream")")$llm_mark$(hex "$classified_answer")$(
        hex $'\n#next\n')$(hex "$sse$event_chunk")$(hex "0$CRLF$CRLF")"

# A request whose body ends with trailers.
write_seed trailers 80 01 \
    "$settings$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
        frame $DATA 0 1 "$(hex "$json")")$(frame $HEADERS $((END_STREAM | END_HEADERS)) 1 "$(field x-checksum abc)")"

# More streams open at once than the harness allows (8), and a burst of pings.
open_streams=""
for ((id = 1; id <= 21; id += 2)); do
    open_streams+="$(frame $HEADERS $END_HEADERS $id "$(request POST /v1/chat/completions "${json_type[@]}")")"
done
write_seed too_many_streams 80 01 "$settings$open_streams"
pings=""
for ((i = 0; i < 1200; i++)); do pings+="$(frame $PING 0 0 0102030405060708)"; done
write_seed ping_flood 00 01 "$settings$pings"

# Two completions at once with one classification call allowed (small limits, 90): the second
# waits for the first, whose local model answers late.
two_streams="$(frame $HEADERS $END_HEADERS 1 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
    frame $DATA $END_STREAM 1 "$(hex "$json")")$(frame $HEADERS $END_HEADERS 3 "$(request POST /v1/chat/completions "${json_type[@]}")")$(
    frame $DATA $END_STREAM 3 "$(hex "$json")")"
write_seed classification_waits 90 01 "$settings$two_streams$llm_mark$(hex $'\n#wait\n')$(hex "$classified_answer")"
