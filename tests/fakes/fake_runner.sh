#!/bin/sh
# A stand-in for the model runners claude, gemini and ollama. Installed under
# those names; answers --version, records its argv (NUL-separated) in
# $FAKE_RUNNER_DIR/<name>.argv, its pid in <name>.pid and its working
# directory with that folder's entries in <name>.cwd, then plays the
# scenario named by $FAKE_RUNNER_<NAME> (e.g. FAKE_RUNNER_CLAUDE), else by
# $FAKE_RUNNER_SCENARIO.
name=$(basename "$0")
if [ "$1" = "--version" ]; then
  echo "$name 1.0.0 (fake)"
  exit 0
fi
dir=${FAKE_RUNNER_DIR:-/tmp}
printf '%s\0' "$@" > "$dir/$name.argv.tmp" && mv "$dir/$name.argv.tmp" "$dir/$name.argv"
echo $$ > "$dir/$name.pid"
# The working directory, then its entries, one a line.
{ pwd; ls -A; } > "$dir/$name.cwd"
upper=$(echo "$name" | tr a-z A-Z)
eval "scenario=\${FAKE_RUNNER_$upper:-\${FAKE_RUNNER_SCENARIO:-lines}}"
case "$scenario" in
  lines)
    printf 'Line one from %s about the nightly deploy\n' "$name"
    printf 'Line two\n'
    ;;
  silent-ok) ;;
  fail-after-output)
    printf 'partial answer\n'
    exit 3
    ;;
  rate-limit-stderr)
    printf 'Answer start\n'
    # With a gate (a FIFO), wait until the test has seen the first line.
    if [ -n "$FAKE_RUNNER_GATE" ]; then read -r _ < "$FAKE_RUNNER_GATE"; fi
    printf 'You reached the rate limit for today\n' >&2
    # Whatever follows is never read: the turn has ended.
    exec sleep 1000
    ;;
  upper-rate-limit)
    printf 'RATE LIMIT reached\n'
    ;;
  stderr-noise)
    printf 'warming up\n' >&2
    printf 'The answer\n'
    ;;
  model-unavailable)
    printf "There's an issue with the selected model\n"
    ;;
  blank)
    printf '   \n\n'
    ;;
  mentions-rate-limit)
    printf 'Mind the rate limit of the API.\n'
    ;;
  invalid-utf8)
    printf 'caf\351 ok\n'
    ;;
  hang)
    sleep 1000
    ;;
  drip)
    # Writes for ever and never finishes.
    while :; do
      printf 'still working\n'
      sleep 0.1
    done
    ;;
  stderr-fail)
    # A tool that says why on stderr, coloured, naming the key it was given.
    printf 'Loading config\n' >&2
    printf '\033[31mError: API key sk-proj-0123456789abcdef rejected (key=%s)\033[0m\n\n' "$FAKE_RUNNER_KEY" >&2
    exit 41
    ;;
  stamp)
    # The wall-clock time (ns) just before the line is written.
    printf 'stamp %s\n' "$(date +%s%N)"
    ;;
  many-lines)
    i=0
    while [ $i -lt "${FAKE_RUNNER_LINES:-10000}" ]; do
      echo "line $i"
      i=$((i + 1))
    done
    ;;
  huge-line)
    # One line of FAKE_RUNNER_BYTES (default 20000000) letters.
    head -c "${FAKE_RUNNER_BYTES:-20000000}" /dev/zero | tr '\0' x
    printf '\n'
    ;;
  wait-gate)
    # Silent until the test writes a line into the gate (a FIFO).
    read -r _ < "$FAKE_RUNNER_GATE"
    printf 'released\n'
    ;;
  doc)
    # The document the analysis prompt asks for. Each run appends the file
    # to doc-runs.log and the number of runs alive at its start to
    # overlap.log; FAKE_RUNNER_HOLD (seconds) keeps it alive a little.
    all=$(printf '%s\n' "$@")
    file=$(printf '%s\n' "$all" | sed -n 's/.*Generate ONLY the `\([^`]*\)`.*/\1/p' | head -n 1)
    title=$(printf '%s\n' "$all" | sed -n 's/.*documentation file titled `\([^`]*\)`.*/\1/p' | head -n 1)
    touch "$dir/running.$$"
    ls "$dir" | grep -c '^running\.' >> "$dir/overlap.log"
    echo "$file" >> "$dir/doc-runs.log"
    if [ -n "$FAKE_RUNNER_HOLD" ]; then sleep "$FAKE_RUNNER_HOLD"; fi
    rm -f "$dir/running.$$"
    printf '# %s\n\nNotes on %s from the code.\n' "$title" "$file"
    ;;
  answer)
    # FAKE_RUNNER_ANSWER (printf %b escapes), or FAKE_RUNNER_RETRY_ANSWER for
    # the concise retry prompt, whose runs go to retry-runs.log.
    case "$*" in
      *"Generate concise markdown documentation"*)
        echo retry >> "$dir/retry-runs.log"
        printf '%b' "$FAKE_RUNNER_RETRY_ANSWER"
        ;;
      *) printf '%b' "$FAKE_RUNNER_ANSWER" ;;
    esac
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
exit 0
