#!/usr/bin/env bash
# Checks that the config_yaml seed fuzz/corpus/config_yaml/default.yaml sets every key the
# configuration reader reads (its field tables in src/config/yaml_reader.cpp) and every key
# config/default.yaml documents: a key missing from the seed is one whose checks the fuzzer
# reaches only by luck. Prints the missing keys as section.key and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."

# section.key for each field of the reader: a read_<x> function's table lists its keys, and the
# top-level table names the section each read_<x> reads.
reader_keys() {
    local line fn="" field_re='^ *\{"([a-z-]+)", [a-z_]+_into\(' section_re='\{"([a-z-]+)", section_into\([^,]+, (read_[a-z_]+)\)\}'
    local -A keys=() section=()
    while IFS= read -r line; do
        if [[ $line =~ ^Result\ (read_[a-z_]+)\( ]]; then
            fn=${BASH_REMATCH[1]}
        elif [[ $line =~ $section_re ]]; then
            section[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
        elif [[ -n $fn && $line =~ $field_re ]]; then
            keys[$fn]+=" ${BASH_REMATCH[1]}"
        fi
    done <src/config/yaml_reader.cpp
    for fn in "${!keys[@]}"; do
        [[ -n ${section[$fn]:-} ]] || continue
        for key in ${keys[$fn]}; do echo "${section[$fn]}.$key"; done
    done
}

# section.key for each key of a YAML file laid out as config/default.yaml is: sections at the
# margin, their keys indented by two.
yaml_keys() {
    awk '
        /^[a-z][a-z-]*:/ { sub(/:.*/, ""); section = $0; next }
        /^  [a-z][a-z-]*:/ { key = $0; sub(/^  /, "", key); sub(/:.*/, "", key); print section "." key }' "$1"
}

seed=fuzz/corpus/config_yaml/default.yaml
read_count=$(reader_keys | wc -l)
if [ "$read_count" -lt 10 ]; then
    echo "check_config_seed: found only $read_count keys in src/config/yaml_reader.cpp; has its layout changed?" >&2
    exit 1
fi
missing=$(comm -23 <({ reader_keys; yaml_keys config/default.yaml; } | sort -u) <(yaml_keys "$seed" | sort -u))
if [ -n "$missing" ]; then
    echo "check_config_seed: $seed lacks these keys:" >&2
    echo "$missing" >&2
    exit 1
fi
echo "check_config_seed: $seed sets all $(yaml_keys "$seed" | sort -u | wc -l) keys ($read_count read)"
