# Shared by the scripts: installing what is missing from Debian's packages,
# the number of jobs to run at once, and where the LLVM plugin is.

# apt_get ARGUMENT... : apt-get, waiting up to ten minutes for the locks that
# another installer holds (the dpkg frontend lock, and the lists lock of
# apt-get update) instead of failing at once.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# need_packages PACKAGE... : installs the packages that are not installed yet
# (as root, with apt-get); without root it says what is missing and fails.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "==> installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_get update -qq >/dev/null
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "error: missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
    return 1
  fi
}

# jobs: how many jobs a build or ctest runs at once; TOV_JOBS sets it (on a
# shared machine), else the number of processors.
jobs() { echo "${TOV_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# llvm_gold_plugin: prints the path of the LLVM LTO plugin (LLVMgold.so from
# Debian's llvm-*-linker-tools), or nothing when there is none.
llvm_gold_plugin() {
  local p=""
  if command -v llvm-config >/dev/null; then p="$(llvm-config --libdir)/LLVMgold.so"; fi
  if [ ! -f "$p" ]; then
    p="$(ls /usr/lib/llvm-*/lib/LLVMgold.so 2>/dev/null | sort -V | tail -n 1 || true)"
  fi
  [ -f "$p" ] && echo "$p"
  return 0
}
