;; clojure.string with arguments of every kind: the value each function answers, or the class of what it throws.
;; Most take any object and use its .toString; some insist on a CharSequence or a String.
(require '[clojure.string :as str])

(defmacro answers [& forms]
  `(do ~@(for [f forms]
           `(prn '~f (try ~f (catch Throwable e# (symbol (.getName (class e#)))))))))

(answers
 (str/starts-with? :abc ":a") (str/starts-with? 'abc "a") (str/starts-with? 123 "1") (str/starts-with? \a "a")
 (str/starts-with? nil "a") (str/starts-with? "abc" :a) (str/starts-with? "abc" \a) (str/starts-with? "abc" nil)
 (str/starts-with? "abc" (StringBuilder. "a")) (str/starts-with? (StringBuilder. "abc") "a")
 (str/ends-with? :abc "c") (str/ends-with? 123 "3") (str/ends-with? "abc" 'c)
 (str/includes? 'abc "b") (str/includes? 123 "2") (str/includes? nil "2") (str/includes? "abc" :b)
 (str/includes? "a1c" 1) (str/includes? "abc" \b) (str/includes? "abc" nil) (str/includes? "abc" (StringBuilder. "b")))

(answers
 (str/index-of :abc "b") (str/index-of 'abc "b") (str/index-of 123 "2") (str/index-of nil "2")
 (str/index-of "abc" \b) (str/index-of "abc" 'b) (str/index-of "abc" nil) (str/index-of "abc" 98)
 (str/index-of "abc" "b" -5) (str/index-of "abc" "b" 10) (str/index-of "abc" "" 3) (str/index-of "abc" "" 10)
 (str/index-of "abc" \c 10) (str/index-of "abc" "b" 1.5) (str/index-of "abc" "b" nil) (str/index-of :héllo "l")
 (str/last-index-of :abc "b") (str/last-index-of 123 "2") (str/last-index-of "abcb" \b 2)
 (str/last-index-of "abcb" "b" -1) (str/last-index-of "abcb" "" 100) (str/last-index-of :héllo "l"))

(answers
 (str/replace :abc "b" "x") (str/replace 'abc "b" "x") (str/replace 123 "2" "x") (str/replace nil "2" "x")
 (str/replace :a/b "/" ".") (str/replace "abc" \b \x) (str/replace "abc" \b "x") (str/replace "abc" \b nil)
 (str/replace "abc" "b" \x) (str/replace "abc" "b" :x) (str/replace "abc" "b" nil) (str/replace "abc" :b "x")
 (str/replace "abc" 1 "x") (str/replace "abc" nil "x") (str/replace "abc" #"b" :x) (str/replace "abc" #"b" 1)
 (str/replace "abc" #"b" nil) (str/replace "abc" #"b" (fn [_] 1)) (str/replace "abc" #"b" (fn [_] nil))
 (str/replace "abc" #"b" (fn [_] "$1")) (str/replace (StringBuilder. "abc") "b" "x")
 (str/replace "abc" (StringBuilder. "b") "x"))

(answers
 (str/replace-first :abc "b" "x") (str/replace-first 123 "2" "x") (str/replace-first "abcb" \b \x)
 (str/replace-first "abcb" \b "x") (str/replace-first "abcb" \b :x) (str/replace-first "abc" \b nil)
 (str/replace-first "abc" \z 1) (str/replace-first "abcb" "b" \x) (str/replace-first "abcb" "b" :x)
 (str/replace-first "abc" "b" nil) (str/replace-first "abc" "" "x") (str/replace-first "abcb" #"b" :x)
 (str/replace-first "abcb" #"b" 1) (str/replace-first "abc" #"b" (fn [_] :k)) (str/replace-first "abcb" :b "x"))

(answers
 (str/split :a-b #"-") (str/split 1020 #"0") (str/split nil #"-") (str/split "a-b" "-") (str/split "a-b" \-)
 (str/split (StringBuilder. "a-b") #"-") (str/split-lines :a) (str/split-lines nil)
 (str/blank? :a) (str/blank? 1) (str/blank? \space) (str/blank? (StringBuilder. " "))
 (str/trim :a) (str/trim 1) (str/trim nil) (str/trim (StringBuilder. " a ")) (str/triml 'a) (str/trimr \a)
 (str/trim-newline :a) (str/trim-newline (StringBuilder. "a\n")) (str/reverse :ab) (str/reverse 12)
 (str/reverse (StringBuilder. "abc")))

(answers
 (str/capitalize :ab) (str/capitalize 'ab) (str/capitalize 12) (str/capitalize nil) (str/capitalize \a)
 (str/upper-case :a/b) (str/upper-case 12) (str/upper-case nil) (str/upper-case \a) (str/upper-case [1])
 (str/lower-case 'AB) (str/lower-case \A) (str/lower-case nil)
 (str/escape :ab {\a "x"}) (str/escape 12 {\1 "x"}) (str/escape "ab" {\a :x}) (str/escape "ab" {\a 1})
 (str/escape "ab" nil) (str/escape "" nil) (str/escape "ab" (fn [c] (when (= c \a) "Z")))
 (str/join :a) (str/join 12) (str/join :- [1 2]) (str/join nil [1 2]) (str/join \, [1 2]) (str/join "," "abc")
 (str/re-quote-replacement :a$) (str/re-quote-replacement 'a) (str/re-quote-replacement 1)
 (str/re-quote-replacement nil) (str/re-quote-replacement \$))
