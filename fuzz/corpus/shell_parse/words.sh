echo $'a\tb' {1..3} x{a,b}y ~/p 'q' "${#x}" ${x/a/b} ${x:1:2}
