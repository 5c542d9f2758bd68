cat <<EOF >out 2>&1
line $x
EOF
cat <<-'E'
	raw
	E
