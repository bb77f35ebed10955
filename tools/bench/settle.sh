# The file system's settling after a clean-up, for the benchmarks that create many files: some
# file systems keep freed inodes from reuse for a while (ext4 without a journal, as on these
# machines, for up to six minutes), and creating many files soon after many were deleted then
# costs a search past each of them, which would be measured as the step's own cost.
#
# Sourced; both functions take the file whose time stamps the last clean-up (kept in the bench
# folder, so that the benchmarks wait for one another's clean-ups too).

# clean_up STAMP PATH...: removes the paths that exist and, when one did, stamps the clean-up
# once its removal is on the disk.
clean_up() {
    local stamp=$1 path found=()
    shift
    for path in "$@"; do
        [ -e "$path" ] && found+=("$path")
    done
    [ "${#found[@]}" -gt 0 ] || return 0
    rm -rf "${found[@]}"
    sync
    touch "$stamp"
}

# settle STAMP: waits until BENCH_SETTLE seconds (default 361; 0 for no wait) have passed since
# the clean-up that STAMP marks, if any.
settle() {
    local stamp=$1 wait_s
    [ -e "$stamp" ] || return 0
    wait_s=$((${BENCH_SETTLE:-361} - ($(date +%s) - $(stat -c %Y "$stamp"))))
    if [ "$wait_s" -gt 0 ]; then
        echo "waiting $wait_s s for the file system to settle after the last clean-up"
        sleep "$wait_s"
    fi
}
