#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and fuzzing the agent need.
# Idempotent: the package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  libssl-dev openssl libcurl4-openssl-dev libzstd-dev zstd libhowardhinnant-date-dev tzdata
  uuid-dev libfmt-dev zlib1g-dev gzip
  googletest libgtest-dev libgmock-dev libbenchmark-dev libnng-dev
  python3 python3-jsonschema xz-utils faketime
  dpkg-dev systemd
  clang-19 libclang-rt-19-dev llvm-19
  golang-go golang-google-grpc-dev golang-google-protobuf-dev golang-github-hashicorp-yamux-dev
  golang-gopkg-yaml.v3-dev protoc-gen-go protoc-gen-go-grpc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
