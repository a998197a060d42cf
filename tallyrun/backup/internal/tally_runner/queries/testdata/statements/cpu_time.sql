
SELECT c_time total_cpu_time
      ,total_cnt executions
      ,SUM(sts[15]) errors
      ,ROUND(MIN(sts[4])) min_cpu_time
      ,ROUND(MAX(sts[5])) max_cpu_time
      ,ROUND(SUM(sts[3])/total_cnt) avg_cpu_time
      ,ROUND(el_time) total_elapsed_time
      ,round(c_time/el_time*100,2) cpu_perc
      ,round(f_time/el_time*100,2) fetch_perc
      ,sqlID
      ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), f_time = SUM(sts[21]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY c_time DESC, sqlID LIMIT 3