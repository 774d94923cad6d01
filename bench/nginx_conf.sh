# shellcheck shell=bash
# Writers of the two nginx configurations of the bench; sourced by bench/run.
#
# The fake upstream (also the fake local LLM) answers everything with fixed bodies. The peer is
# nginx as a plain reverse proxy in front of the same upstream, with as many worker processes as
# Gatrix has worker threads.

# Quotes a text as a single-quoted nginx string: nginx turns \\ into \ and \' into '.
nginx_quote() {
  local text=$1
  case $text in *'$'*) echo "nginx_quote: '\$' would be read as a variable" >&2; return 1 ;; esac
  text=${text//\\/\\\\}
  text=${text//\'/\\\'}
  printf "'%s'" "$text"
}

# Temp paths inside the prefix, so nginx needs nothing under /var.
nginx_temp_paths() {
  cat <<CONF
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
CONF
}

# write_fake_upstream_conf FILE PORT UPSTREAM_ANSWER SSE_FILE LLM_FORWARD_ANSWER LLM_LOCAL_ANSWER
#   RESPONSES_ANSWER MESSAGES_ANSWER
write_fake_upstream_conf() {
  local file=$1 port=$2 sse=$4 answer forward local_ responses messages
  answer=$(nginx_quote "$3") forward=$(nginx_quote "$5") local_=$(nginx_quote "$6")
  responses=$(nginx_quote "$7") messages=$(nginx_quote "$8")
  cat >"$file" <<CONF
worker_processes 1;
pid nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_buffer_size 64k;
$(nginx_temp_paths)
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
    location = /v1/chat/completions { return 200 $answer; }
    location = /v1/responses { return 200 $responses; }
    # The Messages API names each answer in a header that its clients log.
    location = /v1/messages { add_header request-id req_upstream; return 200 $messages; }
    # The event stream is longer than a configuration string may be: a file, and the answer to
    # POST (refused by the file handler with 405) is that file fetched again as GET.
    location = /sse/chat/completions {
      default_type text/event-stream;
      alias $sse;
      error_page 405 =200 \$uri;
    }
    location = /sse/responses {
      default_type text/event-stream;
      alias $sse;
      error_page 405 =200 \$uri;
    }
    location = /llm/forward { return 200 $forward; }
    location = /llm/local { return 200 $local_; }
  }
}
CONF
}

# write_peer_conf FILE WORKERS H1_PORT H2_PORT UPSTREAM_PORT PACED_PORT HEALTH_BODY LOCAL_BODY
write_peer_conf() {
  local file=$1 workers=$2 h1=$3 h2=$4 up=$5 paced=$6 health local_
  health=$(nginx_quote "$7") local_=$(nginx_quote "$8")
  cat >"$file" <<CONF
worker_processes $workers;
worker_rlimit_nofile 16384;
pid nginx.pid;
# Enough for the idle connections of the memory figure even if one worker takes them all. nginx
# sets up this table at start, so it shows in its start RSS rather than per connection.
events { worker_connections 2048; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_buffer_size 64k;
$(nginx_temp_paths)
  upstream fake_upstream {
    server 127.0.0.1:$up;
    keepalive 64;
    keepalive_requests 1000000;
  }
  upstream paced_upstream {
    server 127.0.0.1:$paced;
    keepalive 16;
  }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server {
    listen 127.0.0.1:$h1;
    listen 127.0.0.1:$h2 http2;
    # The CORS headers that Gatrix adds to every answer, so both send the same bytes.
    add_header Access-Control-Allow-Origin "*";
    add_header Vary "origin, access-control-request-method, access-control-request-headers";
    location = /health { default_type application/json; return 200 $health; }
    location = /local/chat/completions { default_type application/json; return 200 $local_; }
    location = /v1/chat/completions { proxy_pass http://fake_upstream; }
    location = /v1/responses { proxy_pass http://fake_upstream; }
    location = /v1/messages { proxy_pass http://fake_upstream; }
    location = /sse/chat/completions { proxy_pass http://fake_upstream; proxy_buffering off; }
    location = /paced/chat/completions {
      proxy_pass http://paced_upstream/chat/completions;
      proxy_buffering off;
    }
    location = /sse/responses { proxy_pass http://fake_upstream; proxy_buffering off; }
    location = /paced/responses {
      proxy_pass http://paced_upstream/responses;
      proxy_buffering off;
    }
    location = /paced/messages {
      proxy_pass http://paced_upstream/messages;
      proxy_buffering off;
    }
  }
}
CONF
}
