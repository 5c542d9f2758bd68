if a; then b; elif c; then d; else e; fi
while x; do y; done
for i in 1 2; do :; done
case $x in a|b) c;; *) d;& esac
