# Debian packages the build and tests need; sourced by scripts/run and scripts/test.
# Installs the missing ones (as root, or through sudo); does nothing when all are present.
BATSIFT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-multimedia-dev qt6-svg-dev libfftw3-dev libhwy-dev libudev-dev libblkid-dev
  libcli11-dev libsndfile1-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  fdisk dosfstools mtools
  fuse3 libfuse3-dev
  nlohmann-json3-dev
  python3
  libhowardhinnant-date-dev tzdata
  slurm-wlm munge
  help2man librsvg2-bin file bash-completion
  mmdebstrap lintian desktop-file-utils appstream
)

batsift_install_deps() {
  local missing=() p
  for p in "${BATSIFT_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}
