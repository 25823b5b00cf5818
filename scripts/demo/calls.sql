-- Fills the demo PBX's `cdr` table with about three months of made-up calls
-- ending now: 25 extensions (101-125), three trunks reached over different
-- channel drivers, mobile, landline, international and internal numbers,
-- answered, unanswered, busy and failed calls, and a few long ones.
-- Run against an empty `cdr` table; uses MariaDB's built-in sequence tables.

-- The random draws are stored first: a RAND() inside a merged view or derived
-- table could be drawn again for each use.
CREATE TEMPORARY TABLE draw AS
SELECT seq AS n, RAND() AS r_day, RAND() AS r_time, RAND() AS r_kind, RAND() AS r_ext,
       RAND() AS r_ext2, RAND() AS r_cat, RAND() AS r_pre, RAND() AS r_who, RAND() AS r_trunk,
       RAND() AS r_disp, RAND() AS r_len, RAND() AS r_long
FROM seq_1_to_40000;

CREATE TEMPORARY TABLE demo_call AS
SELECT n,
       TIMESTAMP(CURDATE() - INTERVAL FLOOR(r_day * 92) DAY)
         + INTERVAL FLOOR(7.5 * 3600 + r_time * 10 * 3600) SECOND AS calldate,
       CASE WHEN r_kind < 0.47 THEN 'out' WHEN r_kind < 0.85 THEN 'in' ELSE 'internal' END AS kind,
       CAST(101 + FLOOR(r_ext * 25) AS CHAR) AS ext,
       CAST(101 + FLOOR(r_ext2 * 25) AS CHAR) AS ext2,
       -- A customer base of a few hundred numbers that recur over the months.
       CASE
         WHEN r_cat < 0.48 THEN CONCAT(ELT(1 + FLOOR(r_pre * 8), '0903', '0905', '0907', '0911',
                                           '0915', '0917', '0944', '0950'),
                                       (100000 + FLOOR(r_who * 400) * 2477 % 900000))
         WHEN r_cat < 0.58 THEN CONCAT('+421', ELT(1 + FLOOR(r_pre * 4), '903', '905', '915', '948'),
                                       (100000 + FLOOR(r_who * 400) * 3119 % 900000))
         WHEN r_cat < 0.70 THEN CONCAT('02', 40000000 + FLOOR(r_who * 400) * 7919 % 30000000)
         WHEN r_cat < 0.86 THEN CONCAT(ELT(1 + FLOOR(r_pre * 6), '055', '041', '048', '033', '037', '051'),
                                       (4000000 + FLOOR(r_who * 400) * 4513 % 3000000))
         WHEN r_cat < 0.96 THEN CONCAT(ELT(1 + FLOOR(r_pre * 5), '00420', '0043', '0049', '0036', '001'),
                                       (200000000 + FLOOR(r_who * 100) * 6553331 % 700000000))
         WHEN r_cat < 0.99 THEN ELT(1 + FLOOR(r_pre * 2), '0800123456', '0850111222')
         ELSE ELT(1 + FLOOR(r_pre * 2), '0900123456', '112')
       END AS outside,
       CASE WHEN r_trunk < 0.6 THEN 'telekom' WHEN r_trunk < 0.9 THEN 'o2' ELSE 'pobocka' END AS trunk,
       CASE WHEN r_disp < 0.72 THEN 'ANSWERED' WHEN r_disp < 0.9 THEN 'NO ANSWER'
            WHEN r_disp < 0.97 THEN 'BUSY' ELSE 'FAILED' END AS disposition,
       -- Talk time: mostly a few minutes, now and then a long call of up to two hours.
       CASE WHEN r_long < 0.006 THEN 1500 + FLOOR(r_len * 5700)
            ELSE 3 + FLOOR(-LN(1 - r_len * 0.999) * 150) END AS talk,
       5 + FLOOR(r_time * 1000) % 25 AS ring,
       r_cat
FROM draw
WHERE DAYOFWEEK(CURDATE() - INTERVAL FLOOR(r_day * 92) DAY) NOT IN (1, 7) OR r_kind < 0.03;

DELETE FROM demo_call WHERE calldate > NOW();
-- An extension does not call itself.
DELETE FROM demo_call WHERE kind = 'internal' AND ext = ext2;

INSERT INTO cdr (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, lastdata,
                 duration, billsec, disposition, amaflags, uniqueid, linkedid, cnum)
SELECT calldate,
       CONCAT('"', CASE kind WHEN 'in' THEN outside ELSE CONCAT('Klapka ', ext) END, '" <',
              CASE kind WHEN 'in' THEN outside ELSE ext END, '>'),
       CASE kind WHEN 'in' THEN outside ELSE ext END AS src,
       CASE kind WHEN 'out' THEN outside WHEN 'internal' THEN ext2
            -- Some incoming calls end in the IVR on the main number, not at an extension.
            ELSE IF(r_cat < 0.08, '0232101000', ext) END AS dst,
       CASE kind WHEN 'in' THEN 'from-trunk' ELSE 'from-internal' END,
       CASE kind
         WHEN 'in' THEN CASE trunk
           WHEN 'telekom' THEN CONCAT('PJSIP/telekom-sip-', LPAD(LOWER(HEX(n * 7919 % 16777216)), 8, '0'))
           WHEN 'o2' THEN CONCAT('SIP/o2-biz-', LPAD(LOWER(HEX(n * 7919 % 16777216)), 8, '0'))
           ELSE CONCAT('IAX2/pobocka-ke-', LPAD(LOWER(HEX(n * 31 % 65536)), 4, '0')) END
         ELSE CONCAT('PJSIP/', ext, '-', LPAD(LOWER(HEX(n * 7919 % 16777216)), 8, '0'))
       END AS channel,
       CASE
         WHEN disposition = 'FAILED' THEN NULL
         WHEN kind = 'internal' THEN CONCAT('PJSIP/', ext2, '-', LPAD(LOWER(HEX(n * 104729 % 16777216)), 8, '0'))
         WHEN kind = 'in' AND r_cat < 0.08 THEN CONCAT('Local/s@ivr-1-', LPAD(LOWER(HEX(n % 65536)), 8, '0'), ';1')
         WHEN kind = 'in' THEN CONCAT('PJSIP/', ext, '-', LPAD(LOWER(HEX(n * 104729 % 16777216)), 8, '0'))
         WHEN trunk = 'telekom' THEN CONCAT('PJSIP/telekom-sip-', LPAD(LOWER(HEX(n * 104729 % 16777216)), 8, '0'),
                                            IF(n % 5 = 0, ';2', ''))
         WHEN trunk = 'o2' THEN CONCAT('SIP/o2-biz-', LPAD(LOWER(HEX(n * 104729 % 16777216)), 8, '0'))
         ELSE CONCAT('IAX2/pobocka-ke-', LPAD(LOWER(HEX(n * 17 % 65536)), 4, '0'))
       END AS dstchannel,
       'Dial', '',
       IF(disposition = 'ANSWERED', ring + talk, IF(disposition = 'FAILED', 0, ring)) AS duration,
       IF(disposition = 'ANSWERED', talk, 0) AS billsec,
       disposition, 3,
       CONCAT(UNIX_TIMESTAMP(calldate), '.', n) AS uniqueid,
       CONCAT(UNIX_TIMESTAMP(calldate), '.', n),
       CASE kind WHEN 'in' THEN outside ELSE ext END
FROM demo_call
ORDER BY calldate;

DROP TEMPORARY TABLE demo_call;
DROP TEMPORARY TABLE draw;
