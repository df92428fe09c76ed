#!/usr/bin/env bash
# Fails when a module includes a module above it, or one its library does not
# link (the tarvel_module lines of CMakeLists.txt). --graph prints, for each
# module, the modules it includes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Lowest first; a module may include its own layer and those below.
layers=("sys url" "model" "net" "probe pair tailscale lan web update scan" "proxy desk" "state" "app")
declare -A level
for i in "${!layers[@]}"; do
    for module in ${layers[$i]}; do level[$module]=$i; done
done

# What each module's library links, directly and through its dependencies.
declare -A links
while read -r name deps; do
    links[$name]=""
    for dep in $deps; do
        [[ -v level[$dep] ]] && links[$name]+=" $dep ${links[$dep]:-}"
    done
done < <(sed -n 's/^tarvel_module(\([^)]*\)).*/\1/p' CMakeLists.txt)

declare -A graph
failed=0
for dir in src/*/ app/; do
    module=$(basename "$dir")
    [[ -v level[$module] ]] || { echo "check-layers: $dir is in no layer" >&2; failed=1; }
done

while IFS=: read -r file line; do
    case $file in
        app/*) module=app ;;
        *) module=${file#src/} module=${module%%/*} ;;
    esac
    [[ -v level[$module] ]] || continue
    target=${line#*\"}
    target=${target%\"*}
    used=${target%%/*}
    [[ $used == "$module" || ! -v level[$used] ]] && continue
    graph[$module]+=" $used "
    if ((level[$used] > level[$module])); then
        echo "check-layers: $file includes $target, a module above $module" >&2
        failed=1
    elif [[ -v links[$module] && " ${links[$module]} " != *" $used "* ]]; then
        echo "check-layers: $file includes $target, but tarvel_$module does not link tarvel_$used" >&2
        failed=1
    fi
done < <(grep -Ho '^#include "[a-z_]*/[^"]*"' src/*/*.[ch]pp app/*.[ch]pp)

if [[ ${1:-} == --graph ]]; then
    for layer in "${layers[@]}"; do
        for module in $layer; do
            line="$module:"
            for each in ${layers[*]}; do
                [[ ${graph[$module]:-} == *" $each "* ]] && line+=" $each"
            done
            echo "$line"
        done
    done
fi
exit "$failed"
