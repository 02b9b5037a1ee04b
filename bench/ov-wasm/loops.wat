;; Loop-heavy guest functions for the interpreter benchmarks.
(module
  (memory 17)

  ;; Iterative Fibonacci modulo 2^64.
  (func (export "fib_iter") (param $n i32) (result i64) (local $a i64) (local $b i64) (local $t i64)
    i64.const 1 local.set $b
    block $done
      loop $next
        local.get $n i32.eqz br_if $done
        local.get $a local.get $b i64.add local.set $t
        local.get $b local.set $a
        local.get $t local.set $b
        local.get $n i32.const 1 i32.sub local.set $n
        br $next
      end
    end
    local.get $a)

  ;; Recursive Fibonacci.
  (func $fib_rec (export "fib_rec") (param $n i32) (result i32)
    local.get $n i32.const 2 i32.lt_u
    if (result i32)
      local.get $n
    else
      local.get $n i32.const 1 i32.sub call $fib_rec
      local.get $n i32.const 2 i32.sub call $fib_rec
      i32.add
    end)

  ;; Mixes every byte of [ptr, ptr+len) into a running hash and writes the
  ;; hash back over each byte.
  (func (export "mix") (param $ptr i32) (param $len i32) (result i32) (local $h i32) (local $end i32)
    i32.const 0x811c9dc5 local.set $h
    local.get $ptr local.get $len i32.add local.set $end
    block $done
      loop $next
        local.get $ptr local.get $end i32.ge_u br_if $done
        local.get $h local.get $ptr i32.load8_u i32.xor
        i32.const 0x01000193 i32.mul local.tee $h
        i32.const 13 i32.rotl local.set $h
        local.get $ptr local.get $h i32.store8
        local.get $ptr i32.const 1 i32.add local.set $ptr
        br $next
      end
    end
    local.get $h))
