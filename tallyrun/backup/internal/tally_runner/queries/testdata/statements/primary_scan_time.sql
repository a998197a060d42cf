
SELECT SUM(sts[24]) total_primary_scan_time,
       total_cnt executions,
       SUM(sts[15]) errors,
       ROUND(MIN(sts[25])) min_primary_scan_time,
       ROUND(MAX(sts[26])) max_primary_scan_time,
       ROUND(SUM(sts[24])/total_cnt) avg_primary_scan_time,
       ROUND(MIN(sts[31])) min_primary_scan_docs,
       ROUND(MAX(sts[32])) max_primary_scan_docs,
       ROUND(SUM(sts[30])/total_cnt) avg_primary_scan_docs,
       ROUND(el_time) total_elapsed_time,
       round(SUM(sts[24])/el_time*100,2) cpu_perc,
       round(fetch_time/el_time*100,2) fetch_perc,
       sqlID,
       uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), fetch_time = SUM(sts[21]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[24]) DESC, sqlID
 LIMIT 3