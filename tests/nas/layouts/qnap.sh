# Shares of a QNAP NAS (run inside the simulated NAS by tests/nas/simnas-layout): data volumes
# under /share with the shares as links into them, as QTS lays them out. With the argument
# "nocontainer" there is no Container share.
# shellcheck shell=sh
set -e
v=/share/CACHEDEV1_DATA
mkdir -p "$v/Multimedia/Filme/Alpha" "$v/Multimedia/Filme/beta" "$v/Multimedia/Filme/gamma"
mkdir -p "$v/Public" "$v/Volumes/Tief" "$v/.qpkg"
mkdir -p /share/ZFS530_DATA/Serien/Staffel /share/external/USBDisk1 /share/MD0_DATA
ln -s "$v/Multimedia" /share/Multimedia
ln -s "$v/Public" /share/Public
ln -s "$v/Volumes/Tief" /share/Tief
ln -s /share/ZFS530_DATA/Serien /share/Serien
ln -s /share/external/USBDisk1 /share/USBDisk1
ln -s "$v/Public" "$v/Multimedia/Filme/Verweis"
if [ "${1:-}" != nocontainer ]; then
    mkdir -p "$v/Container"
    ln -s "$v/Container" /share/Container
fi
