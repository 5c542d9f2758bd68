[[ -f a && $b =~ ^x(y|z)$ ]] && (( i++ )); for ((i=0;i<3;i++)); do { :; }; done | sort | uniq -c
