
SELECT SUM(sts[27]) total_sequential_scan_time,
       total_cnt executions,
       SUM(sts[15]) errors,
       ROUND(MIN(sts[28])) min_sequential_scan_time,
       ROUND(MAX(sts[29])) max_sequential_scan_time,
       ROUND(SUM(sts[27])/total_cnt) avg_sequential_scan_time,
       ROUND(MIN(sts[34])) min_sequential_scan_docs,
       ROUND(MAX(sts[35])) max_sequential_scan_docs,
       ROUND(SUM(sts[33])/total_cnt) avg_sequential_scan_docs,
       ROUND(el_time) total_elapsed_time,
       round(SUM(sts[27])/el_time*100,2) cpu_perc,
       round(fetch_time/el_time*100,2) fetch_perc,
       sqlID,
       uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), fetch_time = SUM(sts[21]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[27]) DESC, sqlID
 LIMIT 3