# Shares of a UGREEN or Synology NAS on /volume1 and /volume2 (run inside the simulated NAS by
# tests/nas/simnas-layout). Glob order of sub-folders differs from the lower-cased name order
# where that matters (Serien/Gemischt).
# shellcheck shell=sh
set -e
mkdir -p /volume1/Filme/Alpha /volume1/Filme/beta /volume1/Filme/gamma /volume1/Filme/.versteckt
echo text >/volume1/Filme/liesmich.txt
ln -s /volume2/Serien /volume1/Filme/Verweis
ln -s /volume1/Filme/Alpha /volume1/Filme/Zweitname
ln -s /nirgendwo /volume1/Filme/Kaputt
mkdir -p "/volume1/Filme/Mit Leerzeichen/Teil 1" "/volume1/Filme/It's \$HOME"
mkdir -p /volume1/Groß /volume1/Fünfhundert
(cd /volume1/Groß && mkdir $(seq -f 'd%g' 1 501))
(cd /volume1/Fünfhundert && mkdir $(seq -f 'd%g' 1 500))
mkdir -p /volume1/Leer
mkdir -p /volume1/homes/family /volume1/home /volume1/@appstore/app /volume1/.Trash
mkdir -p /volume1/docker /volume1/Web /volume1/Website /volume1/Container /volume1/@eaDir
echo text >/volume1/notiz.txt
mkdir -p /volume2/Serien/Gemischt/delta /volume2/Serien/Gemischt/Charlie
mkdir -p /volume2/Serien/Gemischt/bravo /volume2/Serien/Gemischt/Alpha
mkdir -p /volume2/Musik /volume2/Docker /volume2/@docker /volume2/docker
ln -s /volume2/Musik /volume1/Musik-Verweis
