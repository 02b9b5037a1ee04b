;; The user-function interface as an echo, for the call benchmarks: one
;; page of memory, grown when an input does not fit.
(module
  (memory (export "memory") 1)
  (global $bump (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32) (local $p i32)
    global.get $bump local.set $p
    ;; grow when the input does not fit
    local.get $p local.get $n i32.add memory.size i32.const 16 i32.shl i32.gt_u
    if
      local.get $p local.get $n i32.add i32.const 16 i32.shr_u i32.const 1 i32.add
      memory.size i32.sub memory.grow drop
    end
    local.get $p local.get $n i32.add global.set $bump
    local.get $p)

  (func (export "udf") (param $ptr i32) (param $len i32) (result i64)
    local.get $ptr i64.extend_i32_u i64.const 32 i64.shl local.get $len i64.extend_i32_u i64.or))
